#pragma once
// What the Sieve tests share: the parse outcome as the one message, and a
// require line naming every capability.
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/sieve/parser.hpp"

namespace tolvin::sieve::testing {

// nullopt when the script parses, else its message.
inline std::optional<std::string> error_of(std::string_view script) {
  try {
    parse(script);
    return std::nullopt;
  } catch (const ParseError& e) {
    return std::string(e.what());
  }
}

inline const std::string kRequireAll =
    "require [\"fileinto\", \"envelope\", \"body\", \"date\", \"relational\", \"subaddress\", \"variables\", "
    "\"vacation\", \"imap4flags\", \"include\", \"comparator-i;ascii-numeric\"];\n";

inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// n distinct flag words f0 f1 ... separated by blanks.
inline std::string words(size_t n, std::string_view prefix = "f") {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + std::string(prefix) + std::to_string(i);
  return out;
}

}  // namespace tolvin::sieve::testing
