#pragma once
// Script strings that the variables extension may change at run time, cut
// into literal text and references (${name}, ${0} to ${9}). Parsed and
// inspected only: nothing here substitutes values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvin::sieve {

// Dot-joined identifiers (x, _x1, ns.name), ASCII only.
bool vars_name_ok(std::string_view name);

namespace vars {

struct Literal {
  std::string text;
  bool operator==(const Literal&) const = default;
};
// A named variable, ASCII-lower-cased.
struct Variable {
  std::string name;
  bool operator==(const Variable&) const = default;
};
// ${0} to ${9}.
struct MatchVar {
  uint8_t index = 0;
  bool operator==(const MatchVar&) const = default;
};

using Part = std::variant<Literal, Variable, MatchVar>;

struct Template {
  // Never empty; two literal parts never follow each other.
  std::vector<Part> parts;
  // The whole input text, present exactly when no part is a reference.
  std::optional<std::string> literal;

  // A script string (quotes and escapes already removed). Never fails: what
  // is not a valid reference stays text.
  static Template parse(std::string_view text);
  // A plain text: one literal part, and the text as `literal`.
  static Template from_literal(std::string_view text);

  bool uses_match_vars() const;
  bool operator==(const Template&) const = default;
};

}  // namespace vars
}  // namespace tolvin::sieve
