#include "tolvin/core/stop_point.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tolvin::core {

#ifdef TOLVIN_TEST_HOOKS

void stop_point(std::string_view name) {
  static const std::string names = [] {
    const char* v = std::getenv("TOLVIN_TEST_STOP_AT");
    return std::string(v != nullptr ? v : "");
  }();
  if (names.empty() || name.empty()) return;
  std::string_view rest = names;
  for (;;) {
    const size_t comma = rest.find(',');
    if (rest.substr(0, comma) == name) {
      std::fflush(nullptr);
      std::raise(SIGSTOP);
      return;
    }
    if (comma == std::string_view::npos) return;
    rest.remove_prefix(comma + 1);
  }
}

bool declarations_asked() {
  const char* v = std::getenv("TOLVIN_TEST_DECLARATIONS");
  return v != nullptr && *v != '\0';
}

#else

// Built without test hooks: the setting is never read.
void stop_point(std::string_view) {}
bool declarations_asked() { return false; }

#endif

}  // namespace tolvin::core
