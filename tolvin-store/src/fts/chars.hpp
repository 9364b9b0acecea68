#pragma once
// Character rules of the analyzer.
#include <string>

namespace tolvin::store::fts {

// Combining marks that neither end a word nor join it.
inline bool skipped_mark(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// Kana and ideographs, indexed by overlapping pairs instead of words.
inline bool cjk(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x2FA1F);
}

// Alphabetic, or a number (Nd, Nl, No).
bool word_char(char32_t c);

// Appends the full lower-case mapping of c, each character folded.
void append_lower_folded(std::u32string& run, char32_t c);

}  // namespace tolvin::store::fts
