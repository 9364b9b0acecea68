#pragma once
// The tolvin-migrate program: its usage text, the subcommand dispatcher and
// the bodies of the subcommands built so far.
#include <string>
#include <string_view>

#include "tolvin/core/args.hpp"
#include "tolvin/migrate/options.hpp"

namespace tolvin::migrate {

// The whole usage text, ending with a line feed.
const std::string& usage_text();

// Runs one subcommand to its end: its exit status, or a tolvin::Error that
// ends the program with "Error: " and status 1.
int run(std::string_view subcommand, const ArgList& args);

// run, verify and plan.
int cmd_migrate(std::string_view subcommand, const ArgList& args);
// status: one migration record, or all of them.
int cmd_status(const ArgList& args);

// The options of every subcommand, for the program and its tests.
core::CommandLine command_line();

// The program: log subscriber, command line, database network, then run().
int program(int argc, char** argv);

}  // namespace tolvin::migrate
