// tolvin-usage-sample: stores one stock sample per tenant for a day.
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/usage/usage.hpp"

namespace {

constexpr const char* kUsage =
    "usage: tolvin-usage-sample [--dry-run] [--day N]\n"
    "\n"
    "Records one stock sample per tenant for today: accounts, active\n"
    "accounts, mailboxes, logical storage bytes and domains.\n"
    "Exit 1 if any tenant failed; exit 2 on usage.\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  line.flag("--dry-run");
  // Day numbers through 9999-12-31 (day 2932896): a later one names no
  // month the roll-up could freeze.
  line.number("--day", 0, 2932896);
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    tolvin::usage::sample::Options o;
    o.dry_run = args.flag("--dry-run");
    o.day = args.number("--day");
    return tolvin::usage::sample::program(o);
  });
}
