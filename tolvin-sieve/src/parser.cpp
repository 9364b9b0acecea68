// The parser state, the readers the command and test levels share, and parse().
#include "tolvin/sieve/parser.hpp"

#include <fmt/format.h>

#include "internal.hpp"
#include "tolvin/sieve/debug.hpp"

namespace tolvin::sieve {

namespace detail {

// Changes A to Z only; the bytes of multi-byte characters pass through untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The message is a format string read at run time, so fmt cannot check it during the build. Any
// brace in it besides the one {} must be doubled.
[[gnu::noinline]] void fail_got(std::string_view message, const std::optional<Tok>& got) {
  throw ParseError(fmt::format(fmt::runtime(message), debug_tok(got)));
}

std::string want_str(std::optional<Tok> t, std::string_view message) {
  if (!t || t->kind != Tok::Kind::Str) fail_got(message, t);
  // The token was taken by value, so its text can be moved out without touching the parser's own
  // list.
  return std::move(t->text);
}

}  // namespace detail

using detail::fail_got;

// Hands out a copy, which callers may move from while toks stays intact. pos advances even at the
// end of input, so it can exceed toks.size(); comparisons must use < and not equality.
std::optional<Tok> Parser::next() {
  std::optional<Tok> t;
  if (pos < toks.size()) t = toks[pos];
  ++pos;
  return t;
}

void Parser::expect(const Tok& wanted) {
  std::optional<Tok> t = next();
  if (!t || !(*t == wanted)) fail_got("expected " + debug_tok(wanted) + ", got {}", t);
}

// A lone string counts as a list of one. Inside brackets a string must follow both the opening
// bracket and each comma, so [] and ["a",] are refused.
std::vector<std::string> Parser::string_list() {
  std::optional<Tok> t = next();
  if (t && t->kind == Tok::Kind::Str) return {std::move(t->text)};
  if (!t || t->kind != Tok::Kind::LBracket)
    fail_got("expected string or list, got {}", t);
  std::vector<std::string> out;
  for (;;) {
    std::optional<Tok> s = next();
    if (!s || s->kind != Tok::Kind::Str) fail_got("expected string in list, got {}", s);
    out.push_back(std::move(s->text));
    std::optional<Tok> sep = next();
    if (sep && sep->kind == Tok::Kind::Comma) continue;
    if (sep && sep->kind == Tok::Kind::RBracket) return out;
    fail_got("expected , or ] , got {}", sep);
  }
}

std::vector<vars::Template> Parser::template_list() {
  std::vector<vars::Template> out;
  for (const std::string& s : string_list()) out.push_back(vars::Template::parse(s));
  return out;
}

// Callers name the construct in `what`, so the error tells the script's writer which part needs
// the require line.
void Parser::require_capability(std::string_view capability, std::string_view what) {
  if (capabilities.find(capability) != capabilities.end()) return;
  throw ParseError(fmt::format("{} needs `require \"{}\";` (RFC 5228 \xC2\xA7"
                               "2.10.5)",
                               what, capability));
}

std::optional<std::vector<std::string>> Parser::flags_tag() {
  // A missing tag gives nullopt and consumes nothing, which keeps it distinct from a :flags tag
  // that was given a list.
  if (!peek_is(Tok::Kind::Tag, "flags")) return std::nullopt;
  ++pos;
  require_capability("imap4flags", ":flags");
  return split_flag_list(string_list());
}

// Without a zone tag the default Zone is returned and pos does not move, so the caller can go
// straight on to its next argument.
Zone Parser::zone_tag() {
  if (peek_is(Tok::Kind::Tag, "originalzone")) {
    ++pos;
    return Zone{Zone::Kind::Original, 0};
  }
  if (!peek_is(Tok::Kind::Tag, "zone")) return Zone{};
  ++pos;
  std::optional<Tok> t = next();
  if (!t || t->kind != Tok::Kind::Str)
    fail_got(":zone needs an offset like \"+0530\", got {}", t);
  return Zone{Zone::Kind::Offset, parse_zone_offset(t->text)};
}

Script parse(std::string_view text) {
  // The whole text is tokenized first, so an unterminated string on the last line is reported
  // ahead of a grammar mistake on the first.
  Parser p(tokenize(text));
  Script script;
  while (p.pos < p.toks.size()) script.commands.push_back(p.command(0));
  // One command that uses match variables settles the flag for the whole script, so the search
  // stops there.
  for (const Action& a : script.commands) {
    if (actions_use_match_vars(a)) {
      script.uses_match_vars = true;
      break;
    }
  }
  return script;
}

}  // namespace tolvin::sieve
