#pragma once
// Shared helpers of the embedded engine's tests: temporary cells, error codes
// and helper processes.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "cluster.hpp"
#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::testing {

using ::tolvin::test_support::TempDir;
// The test's database: the engine in a folder, or the cluster in the cluster run.
using ::tolvin::test_support::test_database;

// The fdb::Error code a call throws, 0 when it returns normally.
template <class F>
int code_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.code();
  }
  return 0;
}

inline std::string value_of(Database& db, std::string_view key) {
  return read(db, [&](Transaction& tx) { return tx.get(key).get().value_or("<absent>"); });
}

inline std::vector<KeyValue> read_all(Database& db, std::string_view begin = "", std::string_view end = "\xff") {
  // Pages until the range is exhausted, each page continuing after the last key.
  return read(db, [&](Transaction& tx) {
    std::vector<KeyValue> out;
    KeySelector from = KeySelector::first_greater_or_equal(begin);
    for (int it = 1;; ++it) {
      RangeOptions o;
      o.mode = StreamingMode::WantAll;
      o.iteration = it;
      RangeResult r = tx.get_range(from, KeySelector::first_greater_or_equal(end), o).get();
      for (auto& kv : r.kvs) out.push_back(kv);
      if (!r.more) return out;
      from = KeySelector::first_greater_than(out.back().key);
    }
  });
}

// A helper process from the test tools folder.
class Child : public test_support::Child {
 public:
  // With capture, the child's standard output is readable through read_line().
  Child(const std::vector<std::string>& args, bool capture = false)
      : test_support::Child(std::string(TOLVIN_TEST_TOOLS_DIR) + "/embedded_worker", args, options(capture)) {}

  // The exit status, or -1 when it did not end in time (it is then killed).
  int wait(std::chrono::seconds limit = std::chrono::seconds(120)) { return wait_for(limit); }

 private:
  static test_support::ChildOptions options(bool capture) {
    test_support::ChildOptions o;
    o.capture_stdout = capture;
    return o;
  }
};

}  // namespace tolvin::fdb::testing
