// tolvin-backfill-threads: see tolvind/backfill_threads.hpp.
#include "tolvind/backfill_threads.hpp"

// Turns the result of backfill_threads::main, given the raw arguments, into the exit status.
int main(int argc, char** argv) { return tolvind::backfill_threads::main(argc, argv); }
