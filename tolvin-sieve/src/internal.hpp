#pragma once
// Helpers of the two grammar levels. The failure paths are kept out of line so
// that the recursive routines keep small stack frames.
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/sieve/script.hpp"

namespace tolvin::sieve::detail {

std::string ascii_lower(std::string_view s);

// Throws ParseError with the message, its one {} replaced by the token's
// optional debug form.
[[noreturn]] void fail_got(std::string_view message, const std::optional<Tok>& got);

// The text of a Str token, or fail_got with the message.
std::string want_str(std::optional<Tok> t, std::string_view message);

}  // namespace tolvin::sieve::detail
