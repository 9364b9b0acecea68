#pragma once
// The Sieve parser: RFC 5228 with fileinto, envelope, body, date, relational,
// subaddress, variables, vacation, imap4flags, include and the comparators
// i;octet, i;ascii-casemap and i;ascii-numeric.
//
// parse() is the entry: the script text in, the Script out, or ParseError
// whose what() is the one message the first fault gives. It keeps no state
// between calls; any number of threads may parse at once.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/sieve/checks.hpp"
#include "tolvin/sieve/script.hpp"

namespace tolvin::sieve {

Script parse(std::string_view text);

// The lexical stage of parse(): the whole text as tokens, or ParseError.
std::vector<Tok> tokenize(std::string_view text);

// Nesting limit of commands and, separately, of tests.
inline constexpr uint32_t kMaxDepth = 64;
// Longest vacation reason, in bytes.
inline constexpr size_t kMaxReason = 8192;

// The recursive-descent state of one parse. Every reader throws ParseError.
class Parser {
 public:
  explicit Parser(std::vector<Tok> tokens) : toks(std::move(tokens)) {}

  std::vector<Tok> toks;
  size_t pos = 0;  // may run past the end: every read advances it
  std::set<std::string, std::less<>> capabilities;
  bool seen_command = false;

  // The token at pos (none past the end); pos moves on in both cases.
  std::optional<Tok> next();
  void expect(const Tok& wanted);
  std::vector<std::string> string_list();
  std::vector<vars::Template> template_list();
  void require_capability(std::string_view capability, std::string_view what);
  std::optional<std::vector<std::string>> flags_tag();
  Zone zone_tag();

  std::vector<Action> block(uint32_t depth);
  Action command(uint32_t depth);
  Test test(uint32_t depth);
  MatchArgs match_args_except(bool address_parts, std::initializer_list<std::string_view> stop);

 private:
  const Tok* peek() const { return pos < toks.size() ? &toks[pos] : nullptr; }
  bool peek_is(Tok::Kind kind) const { return peek() && peek()->kind == kind; }
  bool peek_is(Tok::Kind kind, std::string_view text) const { return peek_is(kind) && peek()->text == text; }

  Action require();
  Action simple_command(const std::string& name);
  Test leaf_test(const std::string& name);
  Action if_chain(uint32_t depth);
  Action vacation();
  Action set();
  Action include();
  Test body();
};

}  // namespace tolvin::sieve
