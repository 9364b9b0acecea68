/*
 * Turns characters, strings and tokens into quoted, escaped text for error messages and warnings.
 * debug_str and debug_char send each scalar value through append_escaped, telling it which quote
 * encloses the result. debug_tok builds on debug_str for tokens that carry text, and its optional
 * overload adds the Some(...) or None that marks whether there was a token at all.
 */
#include "tolvin/sieve/debug.hpp"

#include <fmt/format.h>

#include "internal.hpp"

namespace tolvin::sieve {
namespace {

void append_escaped(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  // Only the enclosing quote is escaped: an apostrophe stays bare in debug_str but becomes \' in
  // debug_char.
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (!printable(c)) {
    out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    return;
  }
  // UTF-8 of one scalar value.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For example U+20AC splits into 2, 0x02 and 0x2C, giving the bytes E2 82 AC.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

const char* kind_name(Tok::Kind k) {
  switch (k) {
    case Tok::Kind::Ident: return "Ident";
    case Tok::Kind::Tag: return "Tag";
    case Tok::Kind::Str: return "Str";
    case Tok::Kind::Num: return "Num";
    case Tok::Kind::LBrace: return "LBrace";
    case Tok::Kind::RBrace: return "RBrace";
    case Tok::Kind::LParen: return "LParen";
    case Tok::Kind::RParen: return "RParen";
    case Tok::Kind::LBracket: return "LBracket";
    case Tok::Kind::RBracket: return "RBracket";
    case Tok::Kind::Comma: return "Comma";
    case Tok::Kind::Semi: return "Semi";
  }
  return "?";
}

}  // namespace


std::string debug_str(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  detail::for_each_char(text, [&](char32_t c) {
    append_escaped(out, c, '"');
    // Returning false would end for_each_char early and cut the text short.
    return true;
  });
  out += '"';
  return out;
}

std::string debug_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, '\'');
  out += '\'';
  return out;
}

std::string debug_tok(const Tok& tok) {
  switch (tok.kind) {
    case Tok::Kind::Ident:
    case Tok::Kind::Tag:
    case Tok::Kind::Str:
      return fmt::format("{}({})", kind_name(tok.kind), debug_str(tok.text));
    case Tok::Kind::Num:
      return fmt::format("Num({})", tok.num);
    // Punctuation has no payload, so its kind name is the whole output.
    default:
      return kind_name(tok.kind);
  }
}

std::string debug_tok(const std::optional<Tok>& tok) {
  return tok ? "Some(" + debug_tok(*tok) + ")" : std::string("None");
}

}  // namespace tolvin::sieve
