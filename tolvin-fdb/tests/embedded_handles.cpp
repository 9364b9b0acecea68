// Database handles: independent cells, and several handles on one cell.
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("Handles.SnapshotIsStableWithinATransaction");

namespace tolvin::fdb {
namespace {

using testing::code_of;
using testing::TempDir;
using testing::value_of;

TEST(Handles, TwoDirectoriesAreIndependent) {
  TempDir dir;
  Database a = Database::open_embedded(dir / "a");
  Database b = Database::open_embedded(dir / "b");
  EXPECT_EQ(a.backend(), Backend::Embedded);
  EXPECT_EQ(a.describe(), "embedded:" + (dir / "a"));
  run(a, [](Transaction& tx) { tx.set("k", "in a"); });
  run(b, [](Transaction& tx) { tx.set("k", "in b"); });
  EXPECT_EQ(value_of(a, "k"), "in a");
  EXPECT_EQ(value_of(b, "k"), "in b");
  // A reader of b is not disturbed by writes to a.
  Transaction tb = b.create_transaction();
  tb.get("k").get();
  tb.set("k2", "x");
  run(a, [](Transaction& tx) { tx.set("k", "again"); });
  tb.commit();
}

TEST(Handles, TwoHandlesOnOneCellShareItsData) {
  TempDir dir;
  Database a = Database::open_embedded(dir.path());
  Database b = Database::open_embedded(dir.path());
  run(a, [](Transaction& tx) { tx.set("k", "from a"); });
  EXPECT_EQ(value_of(b, "k"), "from a");
  // Conflicts are detected across the handles.
  Transaction ta = a.create_transaction();
  ta.get("k").get();
  ta.set("k", "a again");
  run(b, [](Transaction& tx) { tx.set("k", "from b"); });
  EXPECT_EQ(code_of([&] { ta.commit(); }), code::not_committed);
  EXPECT_EQ(value_of(a, "k"), "from b");
}

TEST(Handles, ReopenedCellKeepsItsData) {
  TempDir dir;
  {
    Database db = Database::open_embedded(dir / "nested/cell");  // created with its parents
    run(db, [](Transaction& tx) { tx.set("k", "kept"); });
  }
  Database db = Database::open_embedded(dir / "nested/cell");
  EXPECT_EQ(value_of(db, "k"), "kept");
}

TEST(Handles, SnapshotIsStableWithinATransaction) {
  TempDir dir;
  Database db = testing::test_database(dir.path());
  run(db, [](Transaction& tx) { tx.set("k", "1"); });
  Transaction tx = db.create_transaction();
  EXPECT_EQ(tx.get("k").get(), "1");
  run(db, [](Transaction& other) {
    other.set("k", "2");
    other.set("j", "new");
  });
  // Both reads are at the first read's version.
  EXPECT_EQ(tx.get("k").get(), "1");
  EXPECT_EQ(tx.get("j").get(), std::nullopt);
}

TEST(Handles, UnusableDirectoryFailsTheOpen) {
  TempDir dir;
  std::string file = dir / "plain-file";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_THROW(Database::open_embedded(file + "/cell"), OpenError);
  // An empty path is refused, and leaves no cell files in the current folder.
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_THROW(Database::open_embedded(""), OpenError);
  std::filesystem::current_path(here);
  EXPECT_FALSE(std::filesystem::exists(dir / "cell.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cell.shared"));
}

}  // namespace
}  // namespace tolvin::fdb

namespace tolvin::fdb {
namespace {

// A cell held under an exclusive lock by another process acts like an
// unreachable cluster: opening succeeds, and operations wait only as long as
// their transaction's timeout.
TEST(Handles, ALockedCellOpensAndTimesOutWithinTheTransactionTimeout) {
  for (bool fresh : {true, false}) {
    testing::TempDir dir;
    if (!fresh) {
      Database first = Database::open_embedded(dir.path());
      run(first, [](Transaction& tx) { tx.set("k", "v"); });
    }
    std::filesystem::create_directories(dir.path());
    sqlite3* lock = nullptr;
    std::string file = dir.path() + "/cell.sqlite";
    ASSERT_EQ(sqlite3_open(file.c_str(), &lock), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lock, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    Database db = Database::open_embedded(dir.path());
    for (bool write : {false, true}) {
      Transaction tx = db.create_transaction();
      tx.set_timeout_ms(300);
      auto start = std::chrono::steady_clock::now();
      int code = 0;
      try {
        if (write) {
          tx.set("k", "w");
          tx.commit();
        } else {
          tx.get("k").get();
        }
      } catch (const Error& e) {
        code = e.code();
      }
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(code, code::transaction_timed_out) << "fresh=" << fresh << " write=" << write;
      EXPECT_GE(took, std::chrono::milliseconds(250));
      EXPECT_LT(took, std::chrono::seconds(10));
    }
    sqlite3_exec(lock, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(lock);
    // Once the lock is gone the same handle works.
    run(db, [](Transaction& tx) { tx.set("k", "after"); });
    EXPECT_EQ(testing::value_of(db, "k"), "after");
  }
}

}  // namespace
}  // namespace tolvin::fdb
