// tolvin-backfill-fts: rewrites the full-text index rows of every message of every mailbox.
#include "tolvin/backfill/fts.hpp"
#include "tolvin/programs/walk_main.hpp"

namespace {

// Joins the full-text indexing program to the shared walk front end: the usage text and a pointer
// to fts::program go in, the exit status comes out. Options are parsed by that front end, so the
// names and limits in this text have to match what it accepts.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-backfill-fts [--concurrency N] [--chunk N] [--shard-bytes N] [--dry-run]\n"
    "\n"
    "Every message ends up with exactly the postings of its current terms.\n"
    "Every run indexes everything again; a stopped run is finished by the\n"
    "next one. It reads every body, so run it in a quiet period.\n"
    "\n"
    "  --concurrency N   mailboxes worked at once, at most 256 (default 32)\n"
    "  --chunk N         keys read per scan transaction, at least 1 (default 8)\n"
    "  --shard-bytes N   bytes of keyspace per shard of the walk (default 67108864)\n"
    "  --dry-run         walk and count the mailboxes; read no message, write nothing\n"
    "\n"
    "Lines go to standard error, warnings to standard output.\n"
    "Exit 0 = done. Exit 1 = a shard, a listing, a body read or an index write\n"
    "failed (the other messages are still indexed). Exit 2 = usage.\n";

}  // namespace

// Passing the program as a pointer keeps argument handling the same as in the other mailbox walks
// that use walk_main.
int main(int argc, char** argv) {
  return tolvin::programs::walk_main::program_main(argc, argv, kUsage, &tolvin::backfill::fts::program);
}
