#include "tolvin/store/stem.hpp"

#include <array>
#include <cstdint>

#include "stem/stem_in_place.hpp"

namespace tolvin::store::stem {

namespace {

// A marked Y is held upper-case, so it is not a vowel.
inline bool vowel(char c) {
  switch (c) {
    case 'a': case 'e': case 'i': case 'o': case 'u': case 'y': return true;
    default: return false;
  }
}

inline bool is_double(char a, char b) {
  if (a != b) return false;
  switch (a) {
    case 'b': case 'd': case 'f': case 'g': case 'm': case 'n': case 'p': case 'r': case 't': return true;
    default: return false;
  }
}

inline bool li_ending(char c) {
  switch (c) {
    case 'c': case 'd': case 'e': case 'g': case 'h': case 'k': case 'm': case 'n': case 'r': case 't': return true;
    default: return false;
  }
}

// Compared from the last letter: most endings differ there, and the words
// are too short for a library call to pay.
inline bool ends_with(const std::string& t, std::string_view suffix) {
  const std::size_t n = t.size(), m = suffix.size();
  if (m > n) return false;
  const char* p = t.data() + (n - m);
  for (std::size_t i = m; i-- > 0;) {
    if (p[i] != suffix[i]) return false;
  }
  return true;
}

inline bool same(const std::string& t, std::string_view w) { return t.size() == w.size() && ends_with(t, w); }

// Whether the suffix (which the word ends with) starts at or after `region`.
inline bool suffix_in(const std::string& t, std::string_view suffix, std::size_t region) {
  return t.size() - suffix.size() >= region;
}

inline void replace_end(std::string& t, std::size_t cut, std::string_view with) {
  t.resize(t.size() - cut);
  t.append(with);
}

// Whether the first n letters end in a short syllable.
bool ends_short_syllable(const std::string& t, std::size_t n) {
  if (n == 2) return vowel(t[0]) && !vowel(t[1]);
  if (n < 3) return false;
  char last = t[n - 1];
  return !vowel(t[n - 3]) && vowel(t[n - 2]) && !vowel(last) && last != 'w' && last != 'x' && last != 'Y';
}

// The index after the first non-vowel that follows a vowel, searching from
// `from`; the length when there is none.
std::size_t region_after(const std::string& t, std::size_t from) {
  for (std::size_t i = from + 1; i < t.size(); ++i) {
    if (!vowel(t[i]) && vowel(t[i - 1])) return i + 1;
  }
  return t.size();
}

struct Exception {
  std::string_view word;
  std::string_view stem;
};

constexpr std::array<Exception, 18> kExceptions{{
    {"skis", "ski"},     {"skies", "sky"},   {"dying", "die"},   {"lying", "lie"},   {"tying", "tie"},
    {"idly", "idl"},     {"gently", "gentl"}, {"ugly", "ugli"},  {"early", "earli"}, {"only", "onli"},
    {"singly", "singl"}, {"sky", "sky"},     {"news", "news"},   {"howe", "howe"},   {"atlas", "atlas"},
    {"cosmos", "cosmos"}, {"bias", "bias"},  {"andes", "andes"},
}};

constexpr std::array<std::string_view, 8> kAfterStep1a{
    "inning", "outing", "canning", "herring", "earring", "proceed", "exceed", "succeed",
};

struct Rule {
  std::string_view suffix;
  std::string_view replacement;
};

constexpr std::array<Rule, 22> kStep2{{
    {"ization", "ize"}, {"ational", "ate"}, {"fulness", "ful"}, {"ousness", "ous"}, {"iveness", "ive"},
    {"tional", "tion"}, {"biliti", "ble"},  {"lessli", "less"}, {"entli", "ent"},   {"ation", "ate"},
    {"alism", "al"},    {"aliti", "al"},    {"ousli", "ous"},   {"iviti", "ive"},   {"fulli", "ful"},
    {"enci", "ence"},   {"anci", "ance"},   {"abli", "able"},   {"izer", "ize"},    {"ator", "ate"},
    {"alli", "al"},     {"bli", "ble"},
}};

constexpr std::array<Rule, 8> kStep3{{
    {"ational", "ate"}, {"tional", "tion"}, {"alize", "al"}, {"icate", "ic"},
    {"iciti", "ic"},    {"ical", "ic"},     {"ness", ""},    {"ful", ""},
}};

constexpr std::array<std::string_view, 17> kStep4{
    "ement", "ance", "ence", "able", "ible", "ment", "ant", "ent", "ism",
    "ate",   "iti",  "ous",  "ive",  "ize",  "al",   "er",  "ic",
};

// The entries of an ending list grouped by their last letter, in list
// order, so a word is only compared with the endings that can match it.
template <std::size_t N>
struct ByLastLetter {
  std::array<std::array<std::uint8_t, N>, 26> index{};
  std::array<std::uint8_t, 26> count{};
  template <class Entry>
  constexpr explicit ByLastLetter(const std::array<Entry, N>& list) {
    for (std::size_t i = 0; i < N; ++i) {
      auto last = static_cast<std::size_t>(suffix_of(list[i]).back() - 'a');
      index[last][count[last]++] = static_cast<std::uint8_t>(i);
    }
  }
  static constexpr std::string_view suffix_of(const Rule& r) { return r.suffix; }
  static constexpr std::string_view suffix_of(std::string_view s) { return s; }
};

// The first entry of the list that the word ends with, or N.
template <std::size_t N, class Entry>
std::size_t first_ending(const std::string& t, const std::array<Entry, N>& list, const ByLastLetter<N>& by_last) {
  if (t.empty()) return N;
  char last = t.back();
  if (last < 'a' || last > 'z') return N;  // a marked Y ends no listed ending
  auto slot = static_cast<std::size_t>(last - 'a');
  for (std::size_t k = 0; k < by_last.count[slot]; ++k) {
    std::size_t i = by_last.index[slot][k];
    if (ends_with(t, ByLastLetter<N>::suffix_of(list[i]))) return i;
  }
  return N;
}

constexpr ByLastLetter<kStep2.size()> kStep2ByLast(kStep2);
constexpr ByLastLetter<kStep3.size()> kStep3ByLast(kStep3);
constexpr ByLastLetter<kStep4.size()> kStep4ByLast(kStep4);

// Answers whether an exception decided the word (then `t` holds the stem).
bool exception(std::string& t) {
  for (const auto& e : kExceptions) {
    if (same(t, e.word)) {
      t.assign(e.stem);
      return true;
    }
  }
  return false;
}

void mark_y(std::string& t) {
  if (t[0] == 'y') t[0] = 'Y';
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] == 'y' && vowel(t[i - 1])) t[i] = 'Y';
  }
}

void mark_regions(Word& w) {
  const std::string& t = w.text;
  std::string_view v(t);
  if (v.starts_with("gener") || v.starts_with("arsen")) {
    w.r1 = 5;
  } else if (v.starts_with("commun")) {
    w.r1 = 6;
  } else {
    w.r1 = region_after(t, 0);
  }
  w.r2 = w.r1 >= t.size() ? t.size() : region_after(t, w.r1);
}

void step_1a(std::string& t) {
  if (ends_with(t, "sses")) {
    t.resize(t.size() - 2);
  } else if (ends_with(t, "ied") || ends_with(t, "ies")) {
    replace_end(t, 3, t.size() > 4 ? "i" : "ie");
  } else if (ends_with(t, "us") || ends_with(t, "ss")) {
    // kept
  } else if (ends_with(t, "s")) {
    for (std::size_t i = 0; i + 2 < t.size(); ++i) {
      if (vowel(t[i])) {
        t.pop_back();
        break;
      }
    }
  }
}

bool has_vowel(const std::string& t, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (vowel(t[i])) return true;
  }
  return false;
}

void step_1b(Word& w) {
  std::string& t = w.text;
  for (std::string_view s : {std::string_view("eedly"), std::string_view("eed")}) {
    if (ends_with(t, s)) {
      if (suffix_in(t, s, w.r1)) replace_end(t, s.size(), "ee");
      return;
    }
  }
  for (std::string_view s : {std::string_view("ingly"), std::string_view("edly"), std::string_view("ing"),
                             std::string_view("ed")}) {
    if (!ends_with(t, s)) continue;
    if (!has_vowel(t, t.size() - s.size())) return;
    t.resize(t.size() - s.size());
    if (ends_with(t, "at") || ends_with(t, "bl") || ends_with(t, "iz")) {
      t.push_back('e');
    } else if (t.size() >= 2 && is_double(t[t.size() - 2], t[t.size() - 1])) {
      t.pop_back();
    } else if (is_short(w, w.r1)) {
      t.push_back('e');
    }
    return;
  }
}

void step_1c(std::string& t) {
  std::size_t n = t.size();
  if (n > 2 && (t[n - 1] == 'y' || t[n - 1] == 'Y') && !vowel(t[n - 2])) t[n - 1] = 'i';
}

void step_2(Word& w) {
  std::string& t = w.text;
  if (std::size_t i = first_ending(t, kStep2, kStep2ByLast); i < kStep2.size()) {
    replace_in(w, kStep2[i].suffix, kStep2[i].replacement, w.r1);
    return;
  }
  if (ends_with(t, "ogi")) {
    if (t.size() > 3 && t[t.size() - 4] == 'l') replace_in(w, "ogi", "og", w.r1);
  } else if (ends_with(t, "li")) {
    if (t.size() > 2 && li_ending(t[t.size() - 3])) replace_in(w, "li", "", w.r1);
  }
}

void step_3(Word& w) {
  std::string& t = w.text;
  if (std::size_t i = first_ending(t, kStep3, kStep3ByLast); i < kStep3.size()) {
    replace_in(w, kStep3[i].suffix, kStep3[i].replacement, w.r1);
    return;
  }
  if (ends_with(t, "ative")) replace_in(w, "ative", "", w.r2);
}

void step_4(Word& w) {
  std::string& t = w.text;
  if (std::size_t i = first_ending(t, kStep4, kStep4ByLast); i < kStep4.size()) {
    replace_in(w, kStep4[i], "", w.r2);
    return;
  }
  if (ends_with(t, "ion") && t.size() > 3) {
    char before = t[t.size() - 4];
    if (before == 's' || before == 't') replace_in(w, "ion", "", w.r2);
  }
}

void step_5(Word& w) {
  std::string& t = w.text;
  std::size_t n = t.size();
  if (n == 0) return;
  if (t[n - 1] == 'e') {
    std::size_t at = n - 1;
    if (at >= w.r2 || (at >= w.r1 && !ends_short_syllable(t, at))) t.pop_back();
  } else if (t[n - 1] == 'l') {
    if (n - 1 >= w.r2 && n >= 2 && t[n - 2] == 'l') t.pop_back();
  }
}

void porter2(Word& w) {
  std::string& t = w.text;
  if (exception(t)) return;
  mark_y(t);
  mark_regions(w);
  step_1a(t);
  for (std::string_view e : kAfterStep1a) {
    if (same(t, e)) return;
  }
  step_1b(w);
  step_1c(t);
  step_2(w);
  step_3(w);
  step_4(w);
  step_5(w);
}

}  // namespace

void replace_in(Word& word, std::string_view suffix, std::string_view replacement, std::size_t region_start) {
  std::string& t = word.text;
  if (ends_with(t, suffix) && suffix_in(t, suffix, region_start)) replace_end(t, suffix.size(), replacement);
}

bool is_short(const Word& word, std::size_t r1) {
  return r1 >= word.text.size() && ends_short_syllable(word.text, word.text.size());
}

std::string finish(Word&& word) {
  std::string t = std::move(word.text);
  for (char& c : t) {
    if (c == 'Y') c = 'y';
  }
  return t;
}

std::string finish(const Word& word) { return finish(Word{word.text, word.r1, word.r2}); }

void stem_in_place(std::string& word) {
  if (!stemmable(word)) return;
  Word w{std::move(word), 0, 0};
  porter2(w);
  word = finish(std::move(w));
}

std::string stem(std::string_view word) {
  std::string out(word);
  stem_in_place(out);
  return out;
}

}  // namespace tolvin::store::stem
