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

}  // namespace

int main(int argc, char** argv) {
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout);
    return tolvin::tenantmove::program(command_line().parse(argc, argv));
  });
}
