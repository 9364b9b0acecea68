#pragma once
// Helpers of the two grammar levels. The failure paths are kept out of line so
// that the recursive routines keep small stack frames.
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/text.hpp"
#include "tolvin/sieve/script.hpp"

namespace tolvin::sieve::detail {

std::string ascii_lower(std::string_view s);

// Calls f with each scalar value of a UTF-8 text until f returns false. The
// parser hands over valid UTF-8 only; a stray byte reads as U+FFFD, so that
// nothing is read out of bounds.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = core::utf8_next(text, i, &c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    if (!f(c)) return;
    i += n;
  }
}

// Throws ParseError with the message, its one {} replaced by the token's
// optional debug form.
[[noreturn]] void fail_got(std::string_view message, const std::optional<Tok>& got);

// The text of a Str token, or fail_got with the message.
std::string want_str(std::optional<Tok> t, std::string_view message);

}  // namespace tolvin::sieve::detail
