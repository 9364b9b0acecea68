// tolvin-backfill-domainids: see tolvind/backfill_domainids.hpp.
#include "tolvind/backfill_domainids.hpp"

// Forwards argc and argv unchanged, program name included, and returns the callee's status.
int main(int argc, char** argv) { return tolvind::backfill_domainids::main(argc, argv); }
