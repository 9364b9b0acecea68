#pragma once
// The command-line readers of tolvin-migrate. Options are found by exact,
// case-sensitive comparison of whole arguments, anywhere in the list (the
// subcommand included); a value is simply the argument after the option.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::migrate {

using ArgList = std::vector<std::string>;

// True when some argument equals the name.
bool flag(const ArgList& args, std::string_view name);
// The argument after the first occurrence of the name; nothing when the name
// is absent or that first occurrence stands last.
std::optional<std::string> opt(const ArgList& args, std::string_view name);
// The arguments after every occurrence of the name that has one, in order.
std::vector<std::string> opt_all(const ArgList& args, std::string_view name);
// opt() read as an unsigned 64-bit decimal (digits, one leading "+"
// allowed), or the default, silently, for anything else.
uint64_t num(const ArgList& args, std::string_view name, uint64_t def);

// Whole seconds since the epoch; 0 before it.
uint64_t now_secs();

}  // namespace tolvin::migrate
