#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "tolvin/core/text.hpp"
#include "tolvin/store/spam.hpp"

namespace tolvin::store::spam {

namespace {

bool is_ascii_alnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Alphabetic, or one of the numeric categories (Nd, Nl, No).
bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_alnum(c);
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

void append_utf8(std::string& out, UChar32 cp) {
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, cp);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Appends each character of the full lower-case mapping of c that still fits
// into the word's byte cap; one that does not fit is dropped.
void append_lowered(std::string& word, char32_t c) {
  if (c < 0x80) {
    if (word.size() + 1 <= kMaxWordBytes) word += ascii_lower(static_cast<char>(c));
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dst[16];
  UErrorCode status = U_ZERO_ERROR;
  // A lone character has no casing context, so this is its unconditional
  // full mapping (root locale).
  int32_t dst_len = u_strToLower(dst, 16, src, src_len, "", &status);
  if (U_FAILURE(status)) {
    dst_len = 0;
    U16_APPEND_UNSAFE(dst, dst_len, static_cast<UChar32>(c));
  }
  for (int32_t i = 0; i < dst_len;) {
    UChar32 lc;
    U16_NEXT_UNSAFE(dst, i, lc);
    std::string piece;
    append_utf8(piece, lc);
    if (word.size() + piece.size() <= kMaxWordBytes) word += piece;
  }
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

bool is_domain_char(char c) { return is_ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'; }

// The sender's domain of a From value; empty when there is none.
std::string from_domain(std::string_view value) {
  while (!value.empty() && value.back() == '>') value.remove_suffix(1);
  if (size_t at = value.rfind('@'); at != std::string_view::npos) value.remove_prefix(at + 1);
  value = core::trim_unicode_ws(value);
  size_t n = 0;
  while (n < value.size() && n < kMaxDomainChars && is_domain_char(value[n])) ++n;
  return ascii_lower(value.substr(0, n));
}

}  // namespace

SpamMode parse_mode(std::string_view text) {
  const std::string v = ascii_lower(core::trim_unicode_ws(text));
  if (v == "1" || v == "on" || v == "enforce") return SpamMode::Enforce;
  if (v == "train" || v == "observe") return SpamMode::Observe;
  return SpamMode::Off;
}

void push_token(WordSet& words, std::string word) {
  const bool ascii = std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // All-ASCII means one byte per character.
  if (ascii && word.size() < 2) return;
  words.insert(std::move(word));
}

WordSet word_tokens(std::string_view text) {
  WordSet words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0xFFFD;
    size_t n = core::utf8_next(text, i, &c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    i += n;
    if (is_word_char(c)) {
      append_lowered(word, c);
      continue;
    }
    if (!word.empty()) {
      push_token(words, std::move(word));
      word.clear();
      if (words.size() >= kMaxWords) return words;
    }
  }
  if (!word.empty()) push_token(words, std::move(word));
  return words;
}

FeatureSet features(std::string_view message) {
  FeatureSet set;
  auto room = [&] { return set.size() < kMaxFeatures; };

  // CR LF CR LF anywhere wins over an earlier LF LF.
  std::optional<size_t> header_end;
  if (size_t p = message.find("\r\n\r\n"); p != std::string_view::npos) {
    header_end = p;
  } else if (size_t q = message.find("\n\n"); q != std::string_view::npos) {
    header_end = q;
  }

  std::string header = core::utf8_lossy(message.substr(0, header_end.value_or(message.size())));
  replace_all(header, "\r\n\t", " ");
  replace_all(header, "\r\n ", " ");

  bool html = false;
  std::string_view rest = header;
  while (!rest.empty()) {
    std::string_view line;
    if (size_t lf = rest.find('\n'); lf != std::string_view::npos) {
      line = rest.substr(0, lf);
      rest.remove_prefix(lf + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    } else {
      line = rest;
      rest = {};
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii_lower(core::trim_unicode_ws(line.substr(0, colon)));
    const std::string_view value = core::trim_unicode_ws(line.substr(colon + 1));
    if (name == "subject") {
      for (const std::string& w : word_tokens(value)) {
        if (!room()) break;
        set.insert("s:" + w);
      }
    } else if (name == "from") {
      std::string domain = from_domain(value);
      if (domain.size() >= 3 && domain.find('.') != std::string::npos && room()) set.insert("d:" + domain);
    } else if (name == "content-type") {
      if (ascii_lower(value).find("text/html") != std::string::npos) html = true;
    }
    if (!room()) return set;
  }

  if (html && room()) set.insert("x:html");

  if (!header_end) return set;
  // The window starts 4 bytes after the header end also after a bare LF LF,
  // which skips the first two body bytes; stored token rows depend on it.
  const size_t begin = std::min(*header_end + 4, message.size());
  const size_t end = std::min(begin + kBodyWindowBytes, message.size());
  const std::string body = core::utf8_lossy(message.substr(begin, end - begin));
  for (const std::string& w : word_tokens(body)) {
    if (!room()) break;
    set.insert(w);
  }
  return set;
}

}  // namespace tolvin::store::spam
