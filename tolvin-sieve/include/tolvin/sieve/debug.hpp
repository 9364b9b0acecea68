#pragma once
// The debug forms that error texts show: texts in double quotes, characters in
// single quotes, tokens by kind, optional tokens as Some(...) or None.
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/text.hpp"
#include "tolvin/sieve/script.hpp"

namespace tolvin::sieve {

// The characters the debug forms write as they are.
using core::printable;

// "..." with \\, \", \t, \r, \n, \0 and \u{hex}; a single quote stays as it is.
// The text is UTF-8; a byte that is not shows as U+FFFD.
std::string debug_str(std::string_view text);
// '...' with the same escapes, except that " stays and ' becomes \'.
std::string debug_char(char32_t c);
// Ident("keep"), Num(100), Semi, ...
std::string debug_tok(const Tok& tok);
// Some(<token>) or None.
std::string debug_tok(const std::optional<Tok>& tok);

}  // namespace tolvin::sieve
