/*
 * Runs a caller's task on a runtime built inside a live Network, which is declared first and so
 * destroyed last.
 */
#include "tolvin/programs/lines.hpp"

#include <optional>
#include <system_error>

#include "tolvin/core/lines.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::programs::lines {

int run_task(const std::function<int(tolvin::core::Runtime&)>& task) {
  tolvin::fdb::Network network;
  std::optional<tolvin::core::Runtime> runtime;
  try {
    // Only a failed start is caught here; exceptions from the task pass through.
    runtime.emplace();
  } catch (const std::system_error& e) {
    tolvin::core::lines::err(e.what());
    return 1;
  }
  return runtime->block_on([&] { return task(*runtime); });
}

}  // namespace tolvin::programs::lines
