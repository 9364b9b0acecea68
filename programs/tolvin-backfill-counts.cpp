// tolvin-backfill-counts: sets every mailbox's message counter to the number of
// its message records.
#include "tolvin/backfill/counts.hpp"
#include "tolvin/programs/walk_main.hpp"

namespace {

// Hands the counting program to the shared walk front end as a function pointer, together with the
// command line and the usage text, and returns its status. The defaults quoted in the text are not
// set here, so changing them at their source means changing this string too.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-backfill-counts [--concurrency N] [--chunk N] [--shard-bytes N] [--dry-run]\n"
    "\n"
    "Each mailbox is counted and its counter written in one transaction, so\n"
    "it stays exact while mail arrives. A mailbox too large to count within\n"
    "one transaction is reported and left as it was.\n"
    "\n"
    "  --concurrency N   mailboxes worked at once, at most 256 (default 64)\n"
    "  --chunk N         keys read per scan transaction, at least 1 (default 8)\n"
    "  --shard-bytes N   bytes of keyspace per shard of the walk (default 67108864)\n"
    "  --dry-run         count the mailboxes, write nothing\n"
    "\n"
    "Lines go to standard error.\n"
    "Exit 0 = done. Exit 1 = a mailbox could not be recounted. Exit 2 = usage.\n";

}  // namespace

// No extra hooks are passed, so this tool adds no option of its own.
int main(int argc, char** argv) {
  return tolvin::programs::walk_main::program_main(argc, argv, kUsage, &tolvin::backfill::counts::program);
}
