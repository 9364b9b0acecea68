// tolvin-migrate: copies mailboxes from an IMAP server into the platform,
// verifies them, and dispatches the imports and coexistence subcommands.
#include "tolvin/programs/migrate_main.hpp"

int main(int argc, char** argv) { return tolvin::programs::migrate_main::program(argc, argv); }
