// Optimistic concurrency of the embedded engine: which commits conflict.
#include <gtest/gtest.h>

#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("Conflicts.*");

namespace tolvin::fdb {
namespace {

using testing::code_of;
using testing::TempDir;
using testing::value_of;

// GoogleTest builds a new fixture for each test, so no keys carry over. `dir` must be declared
// before `db`: the initializer of `db` uses its path, and destruction in reverse order drops the
// database before the directory.
class Conflicts : public ::testing::Test {
 protected:
  TempDir dir;
  Database db = testing::test_database(dir.path());

  // Commits before it returns. The tests call it between another transaction's read and commit to
  // play the concurrent writer.
  void put(std::string_view k, std::string_view v) {
    run(db, [&](Transaction& tx) { tx.set(k, v); });
  }
};

TEST_F(Conflicts, TwoReadersOfOneKeyBothWritingOnlyOneCommits) {
  put("counter", "0");
  Transaction a = db.create_transaction();
  Transaction b = db.create_transaction();
  // Both reads come before either commit, so both transactions see 0 and both go on to write 1.
  std::string va = a.get("counter").get().value();
  std::string vb = b.get("counter").get().value();
  a.set("counter", std::to_string(std::stoi(va) + 1));
  b.set("counter", std::to_string(std::stoi(vb) + 1));
  a.commit();
  EXPECT_EQ(code_of([&] { b.commit(); }), code::not_committed);
  // Committing again without on_error or a reset is refused, not let through.
  EXPECT_EQ(code_of([&] { b.commit(); }), code::used_during_commit);
  // The value is 1 because only the increment of `a` was applied; the refused commits of `b` left
  // nothing behind.
  EXPECT_EQ(value_of(db, "counter"), "1");
}

TEST_F(Conflicts, RetryLoopRerunsTheLosingBody) {
  put("counter", "0");
  Transaction winner = db.create_transaction();
  int runs = 0;
  run(db, [&](Transaction& tx) {
    ++runs;
    std::string v = tx.get("counter").get().value();
    // The interference is limited to the first attempt. Repeated on each one, it would make every
    // attempt conflict and the loop would not end.
    if (runs == 1) {
      // Another transaction commits the same key in between.
      std::string w = winner.get("counter").get().value();
      winner.set("counter", std::to_string(std::stoi(w) + 1));
      winner.commit();
    }
    // On the first attempt `v` is 0, the winner stores 1, and this write of 1 is refused at
    // commit. The second attempt reads 1 and stores 2, so neither increment is lost.
    tx.set("counter", std::to_string(std::stoi(v) + 1));
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(value_of(db, "counter"), "2");
}

TEST_F(Conflicts, SnapshotReadMakesNoConflict) {
  put("k", "0");
  Transaction a = db.create_transaction();
  a.get("k", /*snapshot=*/true).get();
  // The write matters: a transaction that only reads does not fail at commit, so without it the
  // test would pass even if snapshot reads did conflict.
  a.set("other", "x");
  put("k", "changed");
  a.commit();
  EXPECT_EQ(value_of(db, "other"), "x");
}

TEST_F(Conflicts, ReadOnlyTransactionNeverFailsAtCommit) {
  put("k", "0");
  Transaction a = db.create_transaction();
  a.get("k").get();
  // Reads the range that both later writes fall into, so this commit would conflict if the
  // transaction had written anything.
  a.get_range("", "\xff").get();
  put("k", "1");
  put("j", "2");
  a.commit();
}

TEST_F(Conflicts, ReadConflictRangesOfRangeReads) {
  struct Case {
    const char* name;
    std::string begin, end;  // range read by the first transaction
    std::string written;     // key the second transaction writes meanwhile
    bool conflicts;
  };
  // The range covers its begin key but not its end key, by byte order. "b\0" is the first key
  // after "b", and "c\xff\xff" still sorts before "d", so both are inside. The explicit lengths
  // keep the zero byte in the string.
  const std::vector<Case> cases = {
      {"inside", "b", "d", "c", true},
      {"at begin", "b", "d", "b", true},
      {"at end (excluded)", "b", "d", "d", false},
      {"before", "b", "d", "a", false},
      {"after", "b", "d", "e", false},
      {"extension of begin", "b", "d", std::string("b\0", 2), true},
      {"extension of end (included)", "b", "d", std::string("c\xff\xff", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a cell of its own, so keys written by an earlier case cannot change what the
    // reader finds.
    TempDir cell;
    Database d = testing::test_database(cell.path());
    // The rows are b1 and c1, while the conflicting cases write other keys. The conflict therefore
    // has to come from the range that was read, gaps included, and not just from the rows
    // returned.
    run(d, [](Transaction& tx) {
      tx.set("b1", "x");
      tx.set("c1", "y");
    });
    Transaction reader = d.create_transaction();
    reader.get_range(c.begin, c.end).get();
    // Gives the reader a write, without which its commit would succeed in all cases.
    reader.set("result", "r");
    run(d, [&](Transaction& tx) { tx.set(c.written, "w"); });
    int got = code_of([&] { reader.commit(); });
    EXPECT_EQ(got, c.conflicts ? code::not_committed : 0);
  }
}

TEST_F(Conflicts, LimitedRangeReadCoversOnlyTheRowsItReturned) {
  for (char c = 'a'; c <= 'j'; ++c) put(std::string("r/") + c, "v");
  Transaction reader = db.create_transaction();
  RangeOptions o;
  o.limit = 3;
  // "r0" is the end because '0' directly follows '/', so the range holds the keys starting with
  // "r/". With a limit of 3 it returns r/a, r/b and r/c.
  RangeResult r = reader.get_range("r/", "r0", o).get();
  ASSERT_EQ(r.kvs.size(), 3u);
  ASSERT_TRUE(r.more);
  reader.set("out", "x");
  // This key lies inside the requested range but after r/c, the last row returned, so the reader
  // may still commit.
  put("r/z", "beyond the rows returned");
  reader.commit();

  Transaction again = db.create_transaction();
  again.get_range("r/", "r0", o).get();
  again.set("out", "y");
  // The second reader gets the same three rows, and this write changes one of them, so its commit
  // must fail.
  put("r/b", "within the rows returned");
  EXPECT_EQ(code_of([&] { again.commit(); }), code::not_committed);
}

TEST_F(Conflicts, ClearRangeAndAtomicOpsWriteConflicts) {
  put("m/1", "v");
  Transaction reader = db.create_transaction();
  // The key m/5 does not exist, and the clear below removes only m/1. It still conflicts, because
  // a clear counts as a write to its whole range.
  reader.get("m/5").get();
  reader.set("x", "1");
  run(db, [](Transaction& tx) { tx.clear_range("m/", "m0"); });
  EXPECT_EQ(code_of([&] { reader.commit(); }), code::not_committed);

  Transaction r2 = db.create_transaction();
  r2.get("ctr").get();
  r2.set("x", "2");
  run(db, [](Transaction& tx) { tx.atomic_add("ctr", 1); });
  EXPECT_EQ(code_of([&] { r2.commit(); }), code::not_committed);
}

TEST_F(Conflicts, AtomicOpsDoNotConflictWithEachOther) {
  Transaction a = db.create_transaction();
  Transaction b = db.create_transaction();
  a.atomic_add("ctr", 1);
  b.atomic_add("ctr", 1);
  // These reads make both transactions start reading before either commits, so the two really
  // overlap. They touch another key and add no conflict on `ctr`.
  a.get("unrelated").get();
  b.get("unrelated").get();
  a.commit();
  b.commit();
  // Both adds are applied at commit to the value stored by then, giving 1 + 1 = 2.
  EXPECT_EQ(from_le64(value_of(db, "ctr")), 2);
}

TEST_F(Conflicts, NextWriteNoWriteConflictRange) {
  Transaction reader = db.create_transaction();
  reader.get("quiet").get();
  reader.get("loud").get();
  reader.set("x", "1");
  run(db, [](Transaction& tx) {
    // The option has to be set before the write it is meant for. The reader has read "quiet", yet
    // its commit passes because this write is not recorded as a conflict.
    tx.set_option(TransactionOption::NextWriteNoWriteConflictRange);
    tx.set("quiet", "1");
  });
  reader.commit();

  Transaction reader2 = db.create_transaction();
  reader2.get("loud").get();
  reader2.set("x", "2");
  run(db, [](Transaction& tx) {
    tx.set_option(TransactionOption::NextWriteNoWriteConflictRange);
    tx.set("quiet", "2");
    tx.set("loud", "2");  // the option covered only the write before
  });
  EXPECT_EQ(code_of([&] { reader2.commit(); }), code::not_committed);
}

TEST_F(Conflicts, ReadOfOwnWriteAddsNoConflict) {
  Transaction a = db.create_transaction();
  a.set("k", "mine");
  // Answered from the transaction's own pending write, so the commit does not depend on the stored
  // value. The other writer's "theirs" is then simply overwritten.
  EXPECT_EQ(a.get("k").get(), "mine");
  put("k", "theirs");
  a.commit();
  EXPECT_EQ(value_of(db, "k"), "mine");
}

TEST_F(Conflicts, ManyThreadsIncrementingLoseNothing) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        run(db, [](Transaction& tx) {
          // An absent key counts as 0, so the first increment stores 1. This ordinary read is also
          // what makes a concurrent increment conflict and rerun; as a snapshot read it would let
          // updates be lost.
          auto v = tx.get("n").get();
          tx.set("n", le64(from_le64(v.value_or("")) + 1));
        });
    });
  for (auto& t : ts) t.join();
  // Eight threads with 25 increments each must give exactly 200.
  EXPECT_EQ(from_le64(value_of(db, "n")), kThreads * kEach);
}

}  // namespace
}  // namespace tolvin::fdb
