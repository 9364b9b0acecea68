#pragma once
// Assertion helpers of the IMAP tests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "tolvin/migrate/error.hpp"

namespace tolvin::migrate::testing {

// The MigrateError that f throws; a test failure when it throws none.
inline MigrateError error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const MigrateError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a MigrateError";
  return MigrateError::source("<no error was thrown>");
}

inline std::chrono::milliseconds elapsed_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace tolvin::migrate::testing
