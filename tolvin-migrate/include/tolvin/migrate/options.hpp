#pragma once
// The command-line readers of tolvin-migrate, over the options the program
// declares (command_line() in cli.hpp): every option it reads was checked
// when the command line was parsed, so a reader never meets a value that
// does not read.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/args.hpp"

namespace tolvin::migrate {

using ArgList = core::Options;

// Whether the flag was given.
bool flag(const ArgList& args, std::string_view name);
// The option's value; nothing when it was not given.
std::optional<std::string> opt(const ArgList& args, std::string_view name);
// Every value of a repeatable option, in order.
std::vector<std::string> opt_all(const ArgList& args, std::string_view name);
// A number option, or the default when it was not given.
uint64_t num(const ArgList& args, std::string_view name, uint64_t def);

// Whole seconds since the epoch; 0 before it.
uint64_t now_secs();

}  // namespace tolvin::migrate
