// tolvin-tenant-move: moves one tenant from a source cell to a destination
// cell in phases (survey, sync, cutover, verify, abort) while it stays served.
#include <cstdint>
#include <string>

#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/tenantmove/driver.hpp"

namespace {

tolvin::core::CommandLine command_line() {
  tolvin::core::CommandLine line(tolvin::tenantmove::kUsage, {"survey", "sync", "cutover", "verify", "abort"});
  for (const char* name : {"--tenant", "--src-cell", "--dst-cell"}) line.text(name).required();
  line.path("--src").required();
  line.path("--dst").required();
  line.number("--rounds", 0, UINT32_MAX);
  line.number("--budget-secs");
  line.flag("--yes");
  return line;
}

tolvin::tenantmove::Options read_options(const tolvin::core::Options& args) {
  tolvin::tenantmove::Options o;
  o.phase = args.command();
  o.tenant = *args.text("--tenant");
  o.src = *args.text("--src");
  o.dst = *args.text("--dst");
  o.src_cell = *args.text("--src-cell");
  o.dst_cell = *args.text("--dst-cell");
  o.budget_secs = args.number_or("--budget-secs", tolvin::tenantmove::kMaxBudgetSecs);
  o.rounds = static_cast<uint32_t>(args.number_or("--rounds", tolvin::tenantmove::kDefaultRounds));
  o.yes = args.flag("--yes");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout);
    return tolvin::tenantmove::program(read_options(command_line().parse(argc, argv)));
  });
}
