#pragma once
// The independent implementations the calendar tests compare against: Debian's
// Python with icalendar, vobject, dateutil and zoneinfo (tzdata), each run as
// a script of tests/oracles/ reading its input on stdin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "child.hpp"

namespace tolvin::ical::testing {

// The tests' own folder: below $TOLVIN_SOURCE_DIR (set by ctest), else
// found from this file.
inline std::string tests_dir() {
  if (const char* d = std::getenv("TOLVIN_SOURCE_DIR"); d != nullptr && *d != '\0')
    return std::string(d) + "/tolvin-ical/tests";
  return std::filesystem::path(__FILE__).parent_path().string();
}

inline std::string oracle_path(const std::string& script) { return tests_dir() + "/oracles/" + script; }

// The script's standard output; a failure of the test when it does not exit 0.
inline std::string run_oracle(const std::string& script, const std::string& input) {
  test_support::RunOptions o;
  o.stdin_data = input;
  o.env = {{"PYTHONDONTWRITEBYTECODE", "1"}, {"PYTHONPATH", std::nullopt}, {"TZ", "UTC"}};
  test_support::RunResult r = test_support::run_to_end({"/usr/bin/python3", oracle_path(script)}, o);
  EXPECT_EQ(r.status, 0) << script << ": " << r.err;
  return r.out;
}

}  // namespace tolvin::ical::testing
