// tolvin-backfill-fts: see tolvind/backfill_fts.hpp.
#include "tolvind/backfill_fts.hpp"

// Runs backfill_fts::main on the unmodified arguments; its result is the exit code.
int main(int argc, char** argv) { return tolvind::backfill_fts::main(argc, argv); }
