#include "tolvin/programs/lines.hpp"

#include <cstdio>

#include "tolvin/core/text.hpp"

namespace tolvin::programs::lines {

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

std::string safe(std::string_view text) { return tolvin::core::escape_controls(text); }

}  // namespace tolvin::programs::lines

#include <optional>
#include <system_error>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::programs::lines {

int run_task(const std::function<int(tolvin::core::Runtime&)>& task) {
  tolvin::fdb::Network network;
  std::optional<tolvin::core::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    err(e.what());
    return 1;
  }
  return runtime->block_on([&] { return task(*runtime); });
}

}  // namespace tolvin::programs::lines
