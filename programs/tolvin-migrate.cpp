// tolvin-migrate: copies mailboxes from an IMAP server into the platform,
// verifies them, and dispatches the imports and coexistence subcommands.
#include "tolvin/migrate/cli.hpp"

int main(int argc, char** argv) { return tolvin::migrate::program(argc, argv); }
