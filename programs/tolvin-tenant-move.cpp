// tolvin-tenant-move: moves one tenant from a source cell to a destination
// cell in phases (survey, sync, cutover, verify, abort) while it stays served.
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/programs/tenant_move_main.hpp"
#include "tolvin/tenantmove/driver.hpp"

int main(int argc, char** argv) {
  namespace line = tolvin::programs::tenant_move_main;
  return tolvin::core::program_main([&] {
    tolvin::log::install_standard(tolvin::log::Stream::Stdout);
    return tolvin::tenantmove::program(line::read_options(line::command_line().parse(argc, argv)));
  });
}
