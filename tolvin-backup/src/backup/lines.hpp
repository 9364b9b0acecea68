#pragma once
// What the backup program's subcommands share in printing and timing.
#include <chrono>
#include <cstdio>
#include <string>

namespace tolvin::backup::detail {

// One line on standard output, flushed.
inline void out(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// One line on standard error, after what standard output holds.
inline void err(const std::string& line) {
  std::fflush(stdout);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

inline double seconds(std::chrono::steady_clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9;
}

}  // namespace tolvin::backup::detail
