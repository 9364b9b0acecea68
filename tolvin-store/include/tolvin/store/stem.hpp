#pragma once
// The English (Porter2) stemmer, applied to words made of the letters a to z.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvin::store::stem {

// The stemmer's working word: letters a to z, with a marked y held as 'Y'
// (a marked Y is not a vowel), and the regions R1 and R2 as character
// indexes; an index at or past the end means an empty region.
struct Word {
  std::string text;
  std::size_t r1 = 0;
  std::size_t r2 = 0;
};

// The stem of a word; the word itself when it is shorter than 3 bytes or
// holds a byte outside a to z.
std::string stem(std::string_view word);

// Replaces the suffix by the replacement when the word ends with the suffix
// and the suffix starts at or after region_start; otherwise no change.
void replace_in(Word& word, std::string_view suffix, std::string_view replacement, std::size_t region_start);

// True when R1 lies at the end of the word and the word ends in a short
// syllable.
bool is_short(const Word& word, std::size_t r1);

// The word as text, every marked Y turned back into y.
std::string finish(const Word& word);
std::string finish(Word&& word);

}  // namespace tolvin::store::stem
