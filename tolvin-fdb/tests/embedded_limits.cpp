// FoundationDB's limits and the transaction life cycle: sizes, the 5-second
// window, timeouts, cancellation, on_error and reset.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>

#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("Limits.*");
// Off the cluster: a cluster ends the 5-second window by its servers' versions, not the test's clock, and a
// locked cell is the engine's own.
TOLVIN_NOT_ON_CLUSTER(
    "Limits.TimeoutBoundsTheWaitForALockedCell Limits.OlderThanFiveSecondsFailsAndTheRetryLoopRecovers");

namespace tolvin::fdb {
namespace {

using testing::code_of;
using testing::TempDir;
using testing::value_of;

class Limits : public ::testing::Test {
 protected:
  TempDir dir;
  Database db = testing::test_database(dir.path());
};

TEST_F(Limits, KeyAndValueSizes) {
  struct Case {
    const char* name;
    size_t key, value;
    int want;
  };
  const std::vector<Case> cases = {
      {"largest key", 10'000, 10, 0},
      {"key one byte over", 10'001, 10, code::key_too_large},
      {"largest value", 10, 100'000, 0},
      {"value one byte over", 10, 100'001, code::value_too_large},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Transaction tx = db.create_transaction();
    std::string key(c.key, static_cast<char>('a' + i));
    EXPECT_EQ(code_of([&] { tx.set(key, std::string(c.value, 'v')); }), c.want);  // at the call
    EXPECT_EQ(code_of([&] { tx.atomic_op(key, std::string(c.value, 'v'), MutationType::BitOr); }), c.want);
    tx.commit();
    EXPECT_EQ(value_of(db, key) != "<absent>", c.want == 0);
  }
  // A longer key cannot be stored, so reading or clearing it is harmless.
  Transaction tx = db.create_transaction();
  EXPECT_EQ(tx.get(std::string(10'001, 'k')).get(), std::nullopt);
  tx.clear(std::string(10'001, 'k'));
}

TEST_F(Limits, TransactionPast10MegabytesFailsAtCommit) {
  Transaction tx = db.create_transaction();
  for (int i = 0; i < 101; ++i) tx.set("big/" + std::to_string(i), std::string(100'000, 'x'));
  EXPECT_EQ(code_of([&] { tx.commit(); }), code::transaction_too_large);
  EXPECT_EQ(value_of(db, "big/0"), "<absent>");

  Transaction fits = db.create_transaction();
  for (int i = 0; i < 95; ++i) fits.set("big/" + std::to_string(i), std::string(100'000, 'x'));
  fits.commit();
  EXPECT_EQ(value_of(db, "big/94").size(), 100'000u);
}

TEST_F(Limits, SizeCountsTheNetWritesAndMergedConflictRanges) {
  // What a commit sends: repeated writes of one key are one mutation, and
  // repeated reads one conflict range; distinct ones all count.
  const std::string big_key(1'000, 'r');
  const std::string long_key(5'000, 'c');
  struct Case {
    const char* name;
    std::function<void(Transaction&)> body;
    int want;
  };
  const std::vector<Case> cases = {
      {"150 overwrites of one key with 99,000 bytes",
       [](Transaction& tx) {
         for (int i = 0; i < 150; ++i) tx.set("one", std::string(99'000, static_cast<char>('a' + i % 26)));
       },
       0},
      {"one 1,000-byte key read 10,000 times",
       [&](Transaction& tx) {
         for (int i = 0; i < 10'000; ++i) tx.get(big_key).get();
         tx.set("w", "x");
       },
       0},
      {"one 5,000-byte key cleared 2,000 times",
       [&](Transaction& tx) {
         for (int i = 0; i < 2'000; ++i) tx.clear(long_key);
       },
       0},
      {"one range cleared 1,000 times",
       [&](Transaction& tx) {
         for (int i = 0; i < 1'000; ++i) tx.clear_range(long_key, long_key + "\xff");
       },
       0},
      {"101 distinct keys of 100,000 bytes",
       [](Transaction& tx) {
         for (int i = 0; i < 101; ++i) tx.set("d/" + std::to_string(i), std::string(100'000, 'x'));
       },
       code::transaction_too_large},
      {"1,100 distinct 9,000-byte keys read",
       [](Transaction& tx) {
         for (int i = 0; i < 1'100; ++i) tx.get(std::string(9'000, 'k') + std::to_string(i)).get();
         tx.set("w", "x");
       },
       code::transaction_too_large},
      {"keys and their conflict ranges count: 99 of 10,000 bytes with 100,000-byte values",
       [](Transaction& tx) {
         for (int i = 0; i < 99; ++i) tx.set(std::to_string(1000 + i) + std::string(9'996, 'k'), std::string(100'000, 'v'));
       },
       code::transaction_too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = db.create_transaction();
    c.body(tx);
    EXPECT_EQ(code_of([&] { tx.commit(); }), c.want);
  }
  EXPECT_EQ(value_of(db, "one"), std::string(99'000, static_cast<char>('a' + 149 % 26)));
  EXPECT_EQ(value_of(db, "d/0"), "<absent>");
}

TEST_F(Limits, ACommittedTransactionIsSpentUntilReset) {
  // A commit does not reset the transaction: every further use fails with
  // used_during_commit (2017) until on_error or reset.
  run(db, [](Transaction& tx) { tx.set("k", "v"); });
  struct Use {
    const char* name;
    std::function<void(Transaction&)> call;
  };
  const std::vector<Use> uses = {
      {"get", [](Transaction& tx) { tx.get("k").get(); }},
      {"get_key", [](Transaction& tx) { tx.get_key(KeySelector::first_greater_or_equal("k")).get(); }},
      {"get_range", [](Transaction& tx) { tx.get_range("a", "z").get(); }},
      {"split points", [](Transaction& tx) { tx.get_range_split_points("a", "z", 1000).get(); }},
      {"set", [](Transaction& tx) { tx.set("k", "again"); }},
      {"clear", [](Transaction& tx) { tx.clear("k"); }},
      {"clear_range", [](Transaction& tx) { tx.clear_range("a", "z"); }},
      {"atomic_op", [](Transaction& tx) { tx.atomic_add("n", 1); }},
      {"commit", [](Transaction& tx) { tx.commit(); }},
  };
  struct After {
    const char* name;
    std::function<void(Transaction&)> make;  // leaves the transaction spent
  };
  const std::vector<After> afters = {
      {"a successful commit",
       [](Transaction& tx) {
         tx.set("w", "1");
         tx.commit();
       }},
      {"a read-only commit",
       [](Transaction& tx) {
         tx.get("k").get();
         tx.commit();
       }},
      {"a commit that failed with 1020", [this](Transaction& tx) {
         tx.get("k").get();
         tx.set("k", "lost");
         run(db, [](Transaction& other) { other.set("k", "theirs"); });
         EXPECT_EQ(code_of([&] { tx.commit(); }), code::not_committed);
       }}};
  for (const auto& a : afters)
    for (const auto& u : uses) {
      SCOPED_TRACE(std::string(u.name) + " after " + a.name);
      Transaction tx = db.create_transaction();
      a.make(tx);
      EXPECT_EQ(code_of([&] { u.call(tx); }), code::used_during_commit);
      tx.reset();
      EXPECT_EQ(code_of([&] { u.call(tx); }), 0);
    }
  EXPECT_EQ(value_of(db, "k"), "theirs");
  // on_error after a retryable failure makes it usable again.
  Transaction tx = db.create_transaction();
  tx.get("k").get();
  tx.set("k", "mine");
  run(db, [](Transaction& other) { other.set("k", "theirs again"); });
  EXPECT_EQ(code_of([&] { tx.commit(); }), code::not_committed);
  tx.on_error(Error(code::not_committed));
  tx.set("k", "mine");
  tx.commit();
  EXPECT_EQ(value_of(db, "k"), "mine");
}

TEST_F(Limits, OlderThanFiveSecondsFailsAndTheRetryLoopRecovers) {
  run(db, [](Transaction& tx) { tx.set("k", "0"); });
  Transaction reader = db.create_transaction();
  reader.get("k").get();
  Transaction writer = db.create_transaction();
  writer.get("k").get();
  writer.set("k", "from the old transaction");
  // Snapshot reads take a read version too; reads of its own writes do not.
  Transaction snapshot_writer = db.create_transaction();
  snapshot_writer.get("k", /*snapshot=*/true).get();
  snapshot_writer.set("late", "snapshot");
  Transaction conflict_only = db.create_transaction();
  conflict_only.get("k", /*snapshot=*/true).get();
  conflict_only.add_write_conflict_range("late", "late\xff");
  Transaction own_reader = db.create_transaction();
  own_reader.set("own", "1");
  EXPECT_EQ(own_reader.get("own").get(), "1");

  int attempts = 0;
  run(db, [&](Transaction& tx) {
    ++attempts;
    tx.get("k").get();
    // The first attempt outlives the window: a real wait for a time-based limit.
    if (attempts == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5'300));
    EXPECT_EQ(tx.get("k").get(), "0");
    tx.set("k", "1");
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(value_of(db, "k"), "1");

  // The transactions started before the wait are too old as well, for any
  // read the database must answer (what a transaction has read already it
  // answers from its own cache).
  EXPECT_EQ(reader.get("k").get(), "0");
  EXPECT_EQ(code_of([&] { reader.get("j").get(); }), code::transaction_too_old);
  EXPECT_EQ(code_of([&] { writer.commit(); }), code::transaction_too_old);
  EXPECT_EQ(code_of([&] { snapshot_writer.commit(); }), code::transaction_too_old);
  EXPECT_EQ(code_of([&] { conflict_only.commit(); }), code::transaction_too_old);
  own_reader.commit();
  EXPECT_EQ(value_of(db, "k"), "1");
  EXPECT_EQ(value_of(db, "late"), "<absent>");
  EXPECT_EQ(value_of(db, "own"), "1");
  reader.reset();
  EXPECT_EQ(reader.get("k").get(), "1");
}

TEST_F(Limits, TimeoutFailsEveryOperation) {
  Transaction tx = db.create_transaction();
  tx.set_timeout_ms(50);
  tx.get("k").get();
  // Wait (with a deadline) until the timeout has struck.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int got = 0;
  while (got == 0 && std::chrono::steady_clock::now() < until) got = code_of([&] { tx.get("k").get(); });
  EXPECT_EQ(got, code::transaction_timed_out);
  // A write is taken, and the commit fails.
  EXPECT_EQ(code_of([&] { tx.set("k", "v"); }), 0);
  EXPECT_EQ(code_of([&] { tx.commit(); }), code::transaction_timed_out);
  // Not retryable: on_error hands it back, and a retry loop ends.
  EXPECT_EQ(code_of([&] { tx.on_error(Error(code::transaction_timed_out)); }), code::transaction_timed_out);
  tx.reset();  // drops the option
  tx.set("k", "v");
  tx.commit();
  EXPECT_EQ(value_of(db, "k"), "v");
}

TEST_F(Limits, TimeoutBoundsAWholeRetryLoop) {
  Transaction blocker = db.create_transaction();
  int attempts = 0;
  int got = code_of([&] {
    run(db, [&](Transaction& tx) {
      tx.set_timeout_ms(300);
      ++attempts;
      tx.get("hot").get();
      // Conflict on every attempt.
      run(db, [](Transaction& other) { other.atomic_add("hot", 1); });
      tx.set("hot", "mine");
    });
  });
  EXPECT_EQ(got, code::transaction_timed_out);
  EXPECT_GT(attempts, 1);
}

TEST_F(Limits, TimeoutBoundsTheWaitForALockedCell) {
  run(db, [](Transaction& tx) { tx.set("k", "before"); });
  // Another writer holds the cell's write lock.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() + "/cell.sqlite").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

  Transaction tx = db.create_transaction();
  tx.set_timeout_ms(300);
  EXPECT_EQ(tx.get("k").get(), "before");  // readers are not held up
  tx.set("k", "after");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of([&] { tx.commit(); }), code::transaction_timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(value_of(db, "k"), "before");
  run(db, [](Transaction& t) { t.set("k", "after"); });
  EXPECT_EQ(value_of(db, "k"), "after");
}

TEST_F(Limits, OnErrorResetsRetryableAndRethrowsOthers) {
  Transaction tx = db.create_transaction();
  tx.set("pending", "v");
  tx.on_error(Error(code::not_committed));
  EXPECT_EQ(tx.get("pending").get(), std::nullopt);  // nothing left to write
  tx.commit();
  EXPECT_EQ(value_of(db, "pending"), "<absent>");
  tx.reset();
  for (int c : {code::transaction_too_old, code::commit_unknown_result, code::future_version,
                code::process_behind, code::database_locked}) {
    SCOPED_TRACE(c);
    tx.set("pending", "v");
    tx.on_error(Error(c));
    EXPECT_EQ(tx.get("pending").get(), std::nullopt);
  }
  // Any other error is handed back, and the transaction is cancelled until a
  // reset.
  for (int c : {code::key_too_large, code::transaction_too_large, code::transaction_cancelled, code::io_error}) {
    SCOPED_TRACE(c);
    tx.reset();
    tx.set("kept", "v");
    EXPECT_EQ(code_of([&] { tx.on_error(Error(c)); }), c);
    EXPECT_EQ(code_of([&] { tx.get("kept").get(); }), code::transaction_cancelled);
    EXPECT_EQ(code_of([&] { tx.commit(); }), code::transaction_cancelled);
  }
  tx.reset();
  tx.set("kept", "v");
  tx.commit();
  EXPECT_EQ(value_of(db, "kept"), "v");
}

TEST_F(Limits, CancelFailsOperationsUntilReset) {
  Transaction tx = db.create_transaction();
  tx.set("k", "v");
  tx.cancel();
  EXPECT_EQ(code_of([&] { tx.get("k").get(); }), code::transaction_cancelled);
  EXPECT_EQ(code_of([&] { tx.commit(); }), code::transaction_cancelled);
  tx.reset();
  EXPECT_EQ(tx.get("k").get(), std::nullopt);
}

TEST_F(Limits, InvalidCalls) {
  Transaction tx = db.create_transaction();
  EXPECT_EQ(code_of([&] { tx.atomic_op("k", "x", static_cast<MutationType>(99)); }), code::invalid_mutation_type);
  EXPECT_EQ(code_of([&] { tx.set_option(TransactionOption::Timeout); }), code::invalid_option_value);
  EXPECT_EQ(code_of([&] { tx.set_option(static_cast<TransactionOption>(12345), 1); }), code::invalid_option);
  EXPECT_EQ(code_of([&] { tx.get_range_split_points("b", "a", 100).get(); }), code::inverted_range);
}

}  // namespace
}  // namespace tolvin::fdb
