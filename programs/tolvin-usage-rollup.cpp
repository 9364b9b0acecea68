// tolvin-usage-rollup: freezes one usage record per tenant for a finished month.
#include <algorithm>
#include <string>

#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/usage/usage.hpp"

namespace {

// Turns the command line into rollup::Options and leaves both the work and the exit status to
// rollup::program. The checks made here are the form of the month and the upper bound of the grace
// days.
constexpr const char* kUsage =
    "usage: tolvin-usage-rollup [--period YYYY-MM] [--grace-days N] [--dry-run]\n"
    "\n"
    "Freezes one usage record per tenant for a finished month: by default the\n"
    "previous one, once N days (default 2, at most 28) have passed after it.\n"
    "A frozen record is never recomputed. --dry-run prints the records and\n"
    "freezes nothing.\n"
    "Exit 1 if any tenant failed; exit 2 on usage.\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  // Registered as plain text, so the parser accepts any value; main tests that it is a month.
  line.text("--period");
  line.number("--grace-days");
  line.flag("--dry-run");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    tolvin::usage::rollup::Options o;
    o.period = args.text("--period");
    // A missing period is not an error: it is passed on unset, which leaves the choice of month to
    // the roll-up.
    if (o.period && !tolvin::usage::rollup::is_month(*o.period))
      args.refuse("--period must be an ISO month (YYYY-MM), not " + tolvin::core::quoted(*o.period));
    // The type is spelled out because std::min needs both arguments alike, and the literal 28 is
    // an int.
    o.grace_days = std::min<uint64_t>(args.number_or("--grace-days", 2), 28);  // above 28 means 28
    o.dry_run = args.flag("--dry-run");
    return tolvin::usage::rollup::program(o);
  });
}
