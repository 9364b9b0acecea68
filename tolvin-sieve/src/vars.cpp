/*
 * Splits a text into literal pieces and "${...}" references. Template::parse scans for "${", reads
 * a one-digit name as a match variable and puts names that are not all digits through
 * vars_name_ok, storing them lowercased; whatever is not a reference stays in the text as written.
 * When no reference is found the result comes from from_literal, so literal is assigned just for
 * texts without references.
 */
#include "tolvin/sieve/vars.hpp"

namespace tolvin::sieve {
namespace {

bool ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool ident_char(char c) { return ident_start(c) || (c >= '0' && c <= '9'); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool vars_name_ok(std::string_view name) {
  if (name.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view piece = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || !ident_start(piece[0])) return false;
    for (char c : piece)
      if (!ident_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    // In "a." this moves start to the end of the name, where substr is still legal and yields an
    // empty piece, so a trailing dot is refused.
    start = dot + 1;
  }
}

namespace vars {

Template Template::from_literal(std::string_view text) {
  Template t;
  t.parts.emplace_back(Literal{std::string(text)});
  t.literal = std::string(text);
  return t;
}

Template Template::parse(std::string_view text) {
  if (text.find("${") == std::string_view::npos) return from_literal(text);
  // The walk goes by bytes: "$", "{" and "}" are ASCII and never occur inside
  // a multi-byte sequence, and a name is a reference only when it is ASCII.
  Template t;
  std::string buf;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t j = text.find('}', i + 2);
      if (j != std::string_view::npos) {
        std::string_view name = text.substr(i + 2, j - i - 2);
        std::optional<Part> ref;
        bool digits = !name.empty();
        for (char c : name) digits = digits && c >= '0' && c <= '9';
        if (digits) {
          // Two digits or more leave ref unset, so "${12}" stays text.
          if (name.size() == 1) ref = MatchVar{static_cast<uint8_t>(name[0] - '0')};
        } else if (vars_name_ok(name)) {
          ref = Variable{ascii_lower(name)};
        }
        if (ref) {
          if (!buf.empty()) t.parts.emplace_back(Literal{std::move(buf)}), buf.clear();
          t.parts.push_back(std::move(*ref));
          i = j + 1;
          continue;
        }
      }
      // Copies the '$' alone and scans on from the '{': in "${a${b}" the name "a${b" fails, yet
      // the later "${b}" is still found.
      buf += '$';
      ++i;
      continue;
    }
    buf += text[i];
    ++i;
  }
  if (!buf.empty()) t.parts.emplace_back(Literal{std::move(buf)});
  if (t.parts.size() == 1 && std::holds_alternative<Literal>(t.parts[0]))
    return from_literal(std::get<Literal>(t.parts[0]).text);
  return t;
}

bool Template::uses_match_vars() const {
  for (const Part& p : parts)
    if (std::holds_alternative<MatchVar>(p)) return true;
  return false;
}

}  // namespace vars
}  // namespace tolvin::sieve
