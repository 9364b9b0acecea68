// tolvin-backfill-account-count: overwrites the global account counter with the
// number of accounts.
#include "tolvin/backfill/account_count.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"

namespace {

// Parses a single flag and passes it to account_count::program, whose result is the exit status.
// The counting and the overwrite both happen behind that one call, after the command line has been
// accepted.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-backfill-account-count [--dry-run]\n"
    "\n"
    "Counts the accounts in the account-id index and overwrites the global\n"
    "account counter with that number. Changes other writers make to the\n"
    "counter while it counts are overwritten: run it when no accounts are\n"
    "being created or deleted.\n"
    "\n"
    "  --dry-run   count and compare only, change nothing\n"
    "\n"
    "One line on standard output.\n"
    "Exit 0 = done. Exit 2 = usage.\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  line.flag("--dry-run");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    // The flag reads as false when absent, so a bare call is the one that overwrites the counter;
    // no confirmation is asked for here.
    return tolvin::backfill::account_count::program(args.flag("--dry-run"));
  });
}
