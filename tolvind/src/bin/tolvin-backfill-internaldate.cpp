// tolvin-backfill-internaldate: see tolvind/backfill_internaldate.hpp.
#include "tolvind/backfill_internaldate.hpp"

// Leaves argument handling and the exit status to backfill_internaldate::main, adding no setup
// here.
int main(int argc, char** argv) { return tolvind::backfill_internaldate::main(argc, argv); }
