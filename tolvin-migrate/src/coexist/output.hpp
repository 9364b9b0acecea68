#pragma once
// Whole texts to standard output and standard error, each flushed at once
// so that the two streams keep their order for a reader of both.
#include <cstdio>
#include <string_view>

namespace tolvin::migrate::output {

inline void out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

inline void err(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tolvin::migrate::output
