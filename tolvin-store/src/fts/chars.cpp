#include "fts/chars.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <string_view>

namespace tolvin::store::fts {

namespace {

struct Fold {
  char32_t from;
  std::string_view to;
};

// Lower-case letters of Latin-1 and Latin Extended-A folded to plain letters.
constexpr Fold kFolds[] = {
    {U'à', "a"}, {U'á', "a"}, {U'â', "a"}, {U'ã', "a"}, {U'ä', "a"}, {U'å', "a"}, {U'ā', "a"}, {U'ă', "a"},
    {U'ą', "a"}, {U'æ', "ae"}, {U'ç', "c"}, {U'ć', "c"}, {U'ĉ', "c"}, {U'ċ', "c"}, {U'č', "c"}, {U'ð', "d"},
    {U'ď', "d"}, {U'đ', "d"}, {U'è', "e"}, {U'é', "e"}, {U'ê', "e"}, {U'ë', "e"}, {U'ē', "e"}, {U'ĕ', "e"},
    {U'ė', "e"}, {U'ę', "e"}, {U'ě', "e"}, {U'ĝ', "g"}, {U'ğ', "g"}, {U'ġ', "g"}, {U'ģ', "g"}, {U'ĥ', "h"},
    {U'ħ', "h"}, {U'ì', "i"}, {U'í', "i"}, {U'î', "i"}, {U'ï', "i"}, {U'ĩ', "i"}, {U'ī', "i"}, {U'ĭ', "i"},
    {U'į', "i"}, {U'ı', "i"}, {U'ĳ', "ij"}, {U'ĵ', "j"}, {U'ķ', "k"}, {U'ĸ', "k"}, {U'ĺ', "l"}, {U'ļ', "l"},
    {U'ľ', "l"}, {U'ŀ', "l"}, {U'ł', "l"}, {U'ñ', "n"}, {U'ń', "n"}, {U'ņ', "n"}, {U'ň', "n"}, {U'ŉ', "n"},
    {U'ŋ', "n"}, {U'ò', "o"}, {U'ó', "o"}, {U'ô', "o"}, {U'õ', "o"}, {U'ö', "o"}, {U'ø', "o"}, {U'ō', "o"},
    {U'ŏ', "o"}, {U'ő', "o"}, {U'œ', "oe"}, {U'ŕ', "r"}, {U'ŗ', "r"}, {U'ř', "r"}, {U'ś', "s"}, {U'ŝ', "s"},
    {U'ş', "s"}, {U'š', "s"}, {U'ß', "ss"}, {U'ţ', "t"}, {U'ť', "t"}, {U'ŧ', "t"}, {U'þ', "th"}, {U'ù', "u"},
    {U'ú', "u"}, {U'û', "u"}, {U'ü', "u"}, {U'ũ', "u"}, {U'ū', "u"}, {U'ŭ', "u"}, {U'ů', "u"}, {U'ű', "u"},
    {U'ų', "u"}, {U'ŵ', "w"}, {U'ý', "y"}, {U'ÿ', "y"}, {U'ŷ', "y"}, {U'ź', "z"}, {U'ż', "z"}, {U'ž', "z"},
};

constexpr char32_t kFoldFirst = 0xC0;
constexpr char32_t kFoldEnd = 0x180;

struct FoldTable {
  std::array<std::string_view, kFoldEnd - kFoldFirst> to{};
  constexpr FoldTable() {
    for (const auto& f : kFolds) to[f.from - kFoldFirst] = f.to;
  }
};

constexpr FoldTable kFoldTable;

inline void append_folded(std::u32string& run, char32_t c) {
  if (c >= kFoldFirst && c < kFoldEnd) {
    std::string_view to = kFoldTable.to[c - kFoldFirst];
    if (!to.empty()) {
      for (char a : to) run.push_back(static_cast<char32_t>(a));
      return;
    }
  }
  run.push_back(c);
}

constexpr uint32_t kNumberMask = U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK;

}  // namespace

bool word_char(char32_t c) {
  auto u = static_cast<UChar32>(c);
  return u_isUAlphabetic(u) || (U_GET_GC_MASK(u) & kNumberMask) != 0;
}

void append_lower_folded(std::u32string& run, char32_t c) {
  auto u = static_cast<UChar32>(c);
  // Most characters map to themselves; only those that change need the
  // full mapping, done character by character so no context (final sigma)
  // applies.
  if (!u_hasBinaryProperty(u, UCHAR_CHANGES_WHEN_LOWERCASED)) {
    append_folded(run, c);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, u);
  UChar dst[16];
  UErrorCode err = U_ZERO_ERROR;
  // "" is the root locale: no language-specific mappings.
  int32_t dst_len = u_strToLower(dst, 16, src, src_len, "", &err);
  if (U_FAILURE(err) || dst_len > 16) {
    append_folded(run, static_cast<char32_t>(u_tolower(u)));
    return;
  }
  for (int32_t i = 0; i < dst_len;) {
    UChar32 out;
    U16_NEXT(dst, i, dst_len, out);
    append_folded(run, static_cast<char32_t>(out));
  }
}

}  // namespace tolvin::store::fts
