#include "tolvin/core/lines.hpp"

#include <cstdio>

#include "tolvin/core/text.hpp"

namespace tolvin::core::lines {

void out(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::fflush(stdout);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string safe(std::string_view text) { return escape_controls(text); }

}  // namespace tolvin::core::lines
