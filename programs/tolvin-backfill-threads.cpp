// tolvin-backfill-threads: gives every stored message without a thread row its
// place in a conversation.

#include "tolvin/backfill/threads.hpp"
#include "tolvin/programs/walk_main.hpp"

namespace {

// Runs the threading program through the shared walk front end and extends it with one option,
// --batch. Two hooks do this: the first declares the option on the command line, the second copies
// the parsed value into the program's Options.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-backfill-threads [--concurrency N] [--chunk N] [--shard-bytes N]\n"
    "                          [--batch N] [--dry-run]\n"
    "\n"
    "Walks every mailbox of every tenant and links each message that has no\n"
    "thread row yet, --batch messages per transaction. Messages already\n"
    "threaded are skipped: run it again at any time.\n"
    "\n"
    "  --concurrency N   mailboxes worked at once, at most 256 (default 16)\n"
    "  --chunk N         keys read per scan transaction, at least 1 (default 8)\n"
    "  --shard-bytes N   bytes of keyspace per shard of the walk (default 67108864)\n"
    "  --batch N         messages linked per transaction, at most 256 (default 32)\n"
    "  --dry-run         count what would be linked, change nothing\n"
    "\n"
    "Lines go to standard error, warnings to standard output.\n"
    "Exit 0 = done. Exit 1 = a mailbox or a shard of the walk failed. Exit 2 = usage.\n";

}  // namespace

int main(int argc, char** argv) {
  using tolvin::backfill::threads::Options;
  return tolvin::programs::walk_main::program_main(
      argc, argv, kUsage, &tolvin::backfill::threads::program,
      [](tolvin::core::CommandLine& line, const Options& defaults) {
        // The preset comes from a default Options, so the number is kept in one place. Values are
        // held within 1 and kMaxBatch: a batch of 0 would link nothing per transaction.
        line.number("--batch").preset_number(defaults.batch).clamped(1, tolvin::backfill::threads::kMaxBatch);
      },
      [](const tolvin::core::Options& args, Options& o) { o.batch = args.number_or_default("--batch"); });
}
