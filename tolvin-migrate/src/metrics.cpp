/*
 * Renders each counter in EXPORTED as Prometheus text; the loads are relaxed and separate, so the
 * values form no common snapshot.
 */
#include "tolvin/migrate/metrics.hpp"

#include <fmt/format.h>

namespace tolvin::migrate::metrics {

std::string render() {
  std::string out;
  for (const Exported& e : EXPORTED) {
    out += fmt::format("# HELP {} {}\n# TYPE {} counter\n{} {}\n", e.name, e.help, e.name, e.name,
                       e.counter->load(std::memory_order_relaxed));
  }
  return out;
}

}  // namespace tolvin::migrate::metrics
