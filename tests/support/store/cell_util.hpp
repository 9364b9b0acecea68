#pragma once
// A temporary embedded cell per test, and helper processes of the store tests.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "child.hpp"
#include "cluster.hpp"
#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store::testing {

using ::tolvin::test_support::TempDir;

// A temporary embedded cell per test (in the cluster run, the cluster,
// cleared), with raw access to its rows.
class RawCell : public ::testing::Test {
 protected:
  TempDir dir;
  fdb::Database db = test_support::test_database(dir.path() + "/cell");

  std::optional<std::string> get_raw(const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  void put_raw(const std::string& key, const std::string& value) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  void clear_raw(const std::string& key) {
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(key); });
  }
  // Whether one want-all reply holds the whole range: the listings under
  // test must not depend on it.
  bool one_reply_holds(const std::string& begin, const std::string& end) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::WantAll;
    return !fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(begin, end, o).get(); }).more;
  }
  // A little-endian counter row, 0 when absent.
  int64_t counter(const std::string& key) {
    auto v = get_raw(key);
    return v ? fdb::from_le64(*v) : 0;
  }
  int64_t refcount(const BlobId& id) { return counter(Keyspace::blob(id.bytes())); }
};

// A cell with a store that keeps every body inline.
class CellTest : public RawCell {
 protected:
  Store store{db};
};

// The stored message of an append that is expected to store one.
inline Appended appended(const AppendOutcome& o) {
  const auto* a = std::get_if<Appended>(&o);
  if (!a) {
    ADD_FAILURE() << "expected Appended";
    return {};
  }
  return *a;
}

// A helper process from the test tools folder, with its standard input and
// output on pipes.
class Child : public test_support::Child {
 public:
  explicit Child(const std::string& tool, const std::vector<std::string>& args)
      : test_support::Child(std::string(TOLVIN_TEST_TOOLS_DIR) + "/" + tool, args, options()) {}

 private:
  static test_support::ChildOptions options() {
    test_support::ChildOptions o;
    o.stdin_pipe = true;
    o.capture_stdout = true;
    return o;
  }
};

}  // namespace tolvin::store::testing
