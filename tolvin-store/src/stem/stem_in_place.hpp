#pragma once
#include <string>
#include <string_view>

namespace tolvin::store::stem {

// Whether stem() can change the word: 3 bytes or more, all a to z.
inline bool stemmable(std::string_view word) {
  if (word.size() < 3) return false;
  for (char c : word) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// stem() working on the caller's buffer, so the analyzer's terms need no
// second string.
void stem_in_place(std::string& word);

}  // namespace tolvin::store::stem
