// tolvin-backfill-counts: see tolvind/backfill_counts.hpp.
#include "tolvind/backfill_counts.hpp"

// Delegates everything to backfill_counts::main, whose return value becomes the process exit
// status.
int main(int argc, char** argv) { return tolvind::backfill_counts::main(argc, argv); }
