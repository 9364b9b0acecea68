// tolvin-backfill-account-count: see tolvind/backfill_account_count.hpp.
#include "tolvind/backfill_account_count.hpp"

// Passes the whole command line on and exits with the returned status.
int main(int argc, char** argv) { return tolvind::backfill_account_count::main(argc, argv); }
