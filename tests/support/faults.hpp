#pragma once
// The embedded engine's injected faults in tests. A test may run a second
// time under the suite's fault run (ctest label "faults"), which sets
// TOLVIN_FDB_FAULTS; a test that injects faults of its own keeps the run's
// as well.
#include <cstdlib>
#include <optional>
#include <string>

namespace tolvin::test_support {

// The fault run's faults, if this test is part of it.
inline std::optional<std::string> run_faults() {
  const char* v = std::getenv("TOLVIN_FDB_FAULTS");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A test's own faults followed by the run's; a name given twice takes the
// test's own probability.
inline std::string with_run_faults(const std::string& own) {
  auto run = run_faults();
  if (!run) return own;
  return own.empty() ? *run : *run + "," + own;
}

}  // namespace tolvin::test_support
