#pragma once
// Shared helpers of the embedded engine's tests: temporary cells, error codes
// and helper processes.
#include <sqlite3.h>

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

// The cell file's long values, counted by another connection: the kv rows
// that point at one, the stored values, those no row points at (left behind)
// and the rows pointing at none (lost). -1 each when the file cannot be read.
struct LargeRows {
  int64_t pointing = -1, stored = -1, left_behind = -1, lost = -1;
};

inline LargeRows large_rows(const std::string& dir) {
  LargeRows out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((dir + "/cell.sqlite").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return out;
  }
  auto count = [&](const char* sql) -> int64_t {
    sqlite3_stmt* s = nullptr;
    int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
  };
  out.pointing = count("SELECT count(*) FROM kv WHERE large IS NOT NULL");
  out.stored = count("SELECT count(*) FROM large");
  out.left_behind = count("SELECT count(*) FROM large WHERE id NOT IN (SELECT large FROM kv WHERE large IS NOT NULL)");
  out.lost = count("SELECT count(*) FROM kv WHERE large IS NOT NULL AND large NOT IN (SELECT id FROM large)");
  sqlite3_close(db);
  return out;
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
