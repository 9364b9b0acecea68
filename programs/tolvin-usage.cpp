// tolvin-usage: prints a tenant's day meters for the last N days.
#include <algorithm>

#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/usage/usage.hpp"

namespace {

// Prints the usage meters of one tenant: main reads who is meant and how many days, and
// usage::report::program does the lookup and gives the exit status. The tenant may be named
// directly or through an address.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-usage --tenant <uuid> [--days N]\n"
    "  tolvin-usage --address <addr>  [--days N]\n"
    "\n"
    "Reads the per-day usage meters for one tenant. Default N is 30.\n"
    "--address resolves to a tenant the way delivery does, because tenant\n"
    "ids are uuids and asking an operator for one invites the mistake.\n";

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(kUsage);
  // Neither name is required by itself, since one of them is enough; main checks the pair after
  // parsing.
  line.text("--tenant");
  line.text("--address");
  line.number("--days");
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout, tolvin::log::Level::Warn);
    const tolvin::core::Options args = command_line().parse(argc, argv);
    tolvin::usage::report::Options o;
    o.tenant = args.text("--tenant");
    o.address = args.text("--address");
    // With both given, both are passed on and nothing is refused here.
    if (!o.tenant && !o.address) args.refuse("--tenant or --address is required");
    o.days = std::clamp<uint64_t>(args.number_or("--days", 30), 1, 400);  // 0 means 1, above 400 means 400
    return tolvin::usage::report::program(o);
  });
}
