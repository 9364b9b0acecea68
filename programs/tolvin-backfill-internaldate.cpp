// tolvin-backfill-internaldate: gives every message record without an internal
// date the date of its Date header.
#include "tolvin/backfill/internaldate.hpp"
#include "tolvin/programs/walk_main.hpp"

namespace {

// Runs the date-stamping program through the shared walk front end, which receives the raw command
// line, this usage text and a pointer to internaldate::program. The value it returns is the exit
// status, which the text above documents for scripts.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-backfill-internaldate [--concurrency N] [--chunk N] [--shard-bytes N] [--dry-run]\n"
    "\n"
    "Only the message's own Date header field is used, never an arrival or\n"
    "the current time; a record is stamped at most once. Run it again at any\n"
    "time: dated messages are only counted.\n"
    "\n"
    "  --concurrency N   mailboxes worked at once, at most 256 (default 32)\n"
    "  --chunk N         keys read per scan transaction, at least 1 (default 8)\n"
    "  --shard-bytes N   bytes of keyspace per shard of the walk (default 67108864)\n"
    "  --dry-run         read and parse every date, write nothing\n"
    "\n"
    "Start and progress lines go to standard error, the summary to standard output.\n"
    "Exit 0 = done. Exit 1 = something could not be read or stamped. Exit 2 = usage.\n";

}  // namespace

// The options are left to walk_main here; a setting peculiar to this tool would need hooks to
// declare and read it.
int main(int argc, char** argv) {
  return tolvin::programs::walk_main::program_main(argc, argv, kUsage, &tolvin::backfill::internaldate::program);
}
