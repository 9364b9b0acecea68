#pragma once
// The command line of tolvin-tenant-move: its usage text, its options and
// their reading into the move's settings. The program reads it, and so does
// the cutover's kill test, which runs a phase the way the program does.
#include "tolvin/core/args.hpp"
#include "tolvin/tenantmove/driver.hpp"

namespace tolvin::programs::tenant_move_main {

extern const char* const kUsage;

tolvin::core::CommandLine command_line();

// The move's settings; every option was checked by the parse.
tolvin::tenantmove::Options read_options(const tolvin::core::Options& args);

}  // namespace tolvin::programs::tenant_move_main
