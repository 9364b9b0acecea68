// The lexical stage: the whole text cut into tokens before anything is parsed.
#include <fmt/format.h>

#include "tolvin/core/text.hpp"
#include "tolvin/sieve/debug.hpp"
#include "tolvin/sieve/parser.hpp"

namespace tolvin::sieve {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes of the scalar value that starts at s[i] (the text is valid UTF-8).
size_t char_len(std::string_view s, size_t i) {
  char32_t c;
  size_t n = core::utf8_next(s, i, &c);
  // The fallback of 1 keeps callers moving forward, since a length of 0 would loop forever.
  return n == 0 ? 1 : n;
}

}  // namespace

// Cuts the script into tokens in one pass; whitespace and comments leave none. Each branch must
// leave i just past what it consumed. Identifiers and tags are lowered so that the parser can
// compare them directly, while strings keep their case.
std::vector<Tok> tokenize(std::string_view text) {
  // Every later step walks scalar values; bytes that are not UTF-8 have none.
  if (!core::valid_utf8(text)) throw ParseError("script is not valid UTF-8");
  std::vector<Tok> toks;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      ++i;
    } else if (c == '#') {
      size_t eol = text.find('\n', i);
      // A comment on the last line may lack a line feed; it then runs to the end of the text.
      i = eol == std::string_view::npos ? n : eol + 1;
    } else if (c == '/') {
      if (i + 1 >= n || text[i + 1] != '*') throw ParseError("stray '/' (bracketed comments open with /*)");
      size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) throw ParseError("unterminated bracketed comment");
      i = end + 2;
    } else if (c == '"') {
      std::string s;
      ++i;
      for (;;) {
        if (i >= n) throw ParseError("unterminated string");
        char d = text[i];
        if (d == '"') {
          ++i;
          break;
        }
        // The backslash is dropped and the next character is taken literally, so \" adds a quote
        // without ending the string and \n adds the letter n.
        if (d == '\\') {
          if (i + 1 >= n) throw ParseError("unterminated escape");
          ++i;
          d = text[i];
        }
        // Copying whole scalar values keeps i on a character boundary.
        size_t len = char_len(text, i);
        s.append(text.substr(i, len));
        i += len;
      }
      toks.push_back(Tok::str(std::move(s)));
    } else if (c == ':') {
      // Unlike an identifier, a tag name may contain a hyphen and may start with a digit.
      size_t j = i + 1;
      while (j < n && (is_alpha(text[j]) || is_digit(text[j]) || text[j] == '_' || text[j] == '-')) ++j;
      if (j == i + 1) throw ParseError("empty tagged argument");
      std::string name(text.substr(i + 1, j - i - 1));
      for (char& ch : name) ch = lower(ch);
      toks.push_back(Tok::tag(std::move(name)));
      i = j;
    } else if (c == '{' || c == '}' || c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == ';') {
      // kPunct and kKinds run in parallel: ')' is at index 3 in one and RParen at index 3 in the
      // other. A new mark needs an entry in both and in the condition above.
      static constexpr std::string_view kPunct = "{}()[],;";
      static constexpr Tok::Kind kKinds[] = {Tok::Kind::LBrace,   Tok::Kind::RBrace,   Tok::Kind::LParen,
                                             Tok::Kind::RParen,   Tok::Kind::LBracket, Tok::Kind::RBracket,
                                             Tok::Kind::Comma,    Tok::Kind::Semi};
      toks.push_back(Tok::punct(kKinds[kPunct.find(c)]));
      ++i;
    } else if (is_digit(c)) {
      // Numbers saturate at 2^64 - 1, as the platform's parser reads them, so
      // that a script it runs is never refused here.
      uint64_t value = 0;
      while (i < n && is_digit(text[i])) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // The limit is tested before multiplying, so nothing wraps. With value
        // 1844674407370955161, digit 5 gives exactly 2^64 - 1, while digit 6 exceeds the limit and
        // saturates. Once saturated, the value stays there.
        value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
        ++i;
      }
      // The suffix must touch the digits: 2K is the number 2048, but "2 K" is the number 2
      // followed by an identifier.
      if (i < n) {
        int shift = 0;
        switch (text[i]) {
          case 'K': case 'k': shift = 10; break;
          case 'M': case 'm': shift = 20; break;
          case 'G': case 'g': shift = 30; break;
          default: break;
        }
        if (shift != 0) {
          ++i;
          // Comparing with the maximum shifted right finds values whose top bits would be lost,
          // and these saturate too.
          value = value > (UINT64_MAX >> shift) ? UINT64_MAX : value << shift;
        }
      }
      toks.push_back(Tok::number(value));
    } else if (is_alpha(c) || c == '_') {
      size_t j = i;
      while (j < n && (is_alpha(text[j]) || is_digit(text[j]) || text[j] == '_')) ++j;
      std::string name(text.substr(i, j - i));
      for (char& ch : name) ch = lower(ch);
      toks.push_back(Tok::ident(std::move(name)));
      i = j;
    } else {
      char32_t cp = 0;
      // Decoding the full scalar value lets the message show a character such as é whole instead
      // of its first byte.
      core::utf8_next(text, i, &cp);
      throw ParseError(fmt::format("unexpected character {}", debug_char(cp)));
    }
  }
  return toks;
}

}  // namespace tolvin::sieve
