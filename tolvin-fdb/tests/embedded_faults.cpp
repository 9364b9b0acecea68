// Injected failures: the hazard of a commit that lands yet reports 1021, and
// the marker key that guards a retried body against it.
#include <gtest/gtest.h>

#include "embedded/engine.hpp"
#include "embedded_util.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("FaultRun.*");

namespace tolvin::fdb {
namespace {

using testing::code_of;
using testing::TempDir;
using testing::value_of;

// Sets TOLVIN_FDB_FAULTS for one scope.
class FaultsEnv {
 public:
  explicit FaultsEnv(const char* value) { setenv("TOLVIN_FDB_FAULTS", value, 1); }
  ~FaultsEnv() { unsetenv("TOLVIN_FDB_FAULTS"); }
};

// fdb::run, counting the attempts of the body.
template <class F>
void run_attempts(Database& db, int& attempts, F&& body) {
  run(db, [&](Transaction& tx) {
    ++attempts;
    body(tx);
  });
}

void blind_increment(Transaction& tx) {
  tx.set("n", le64(from_le64(tx.get("n").get().value_or("")) + 1));
}

TEST(Faults, UnknownResultAppliesANonIdempotentBodyTwice) {
  TempDir dir;
  embedded::Faults f;
  f.commit_unknown_result = 1.0;
  f.limit = 1;  // only the first commit
  Database db = embedded::open(dir.path(), f);
  int attempts = 0;
  run(db, [&](Transaction& tx) {
    ++attempts;
    blind_increment(tx);
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(from_le64(value_of(db, "n")), 2);  // one call, two increments
}

TEST(Faults, MarkerKeyMakesTheRetriedBodyApplyOnce) {
  TempDir dir;
  embedded::Faults f;
  f.commit_unknown_result = 1.0;
  f.limit = 1;
  Database db = embedded::open(dir.path(), f);
  const std::string marker = "applied/op-1";
  int attempts = 0;
  run(db, [&](Transaction& tx) {
    ++attempts;
    if (tx.get(marker).get()) return;  // the first attempt landed
    blind_increment(tx);
    tx.set(marker, "");
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(from_le64(value_of(db, "n")), 1);
}

TEST(Faults, LostUnknownResultAppliesNothing) {
  // The other half of 1021: the commit did not land. A retry loop applies the
  // body once; a caller that takes 1021 as success has lost its write.
  struct Case {
    const char* name;
    bool retry;
    int want_attempts;
    int64_t want_n;
  };
  const std::vector<Case> cases = {{"retried", true, 2, 1}, {"taken as success", false, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    embedded::Faults f;
    f.commit_unknown_lost = 1.0;
    f.limit = 1;
    Database db = embedded::open(dir.path(), f);
    int attempts = 0;
    Transaction tx = db.create_transaction();
    for (;;) {
      ++attempts;
      try {
        blind_increment(tx);
        tx.commit();
        break;
      } catch (const Error& e) {
        ASSERT_EQ(e.code(), code::commit_unknown_result);
        if (!c.retry) break;
        tx.on_error(e);
      }
    }
    EXPECT_EQ(attempts, c.want_attempts);
    EXPECT_EQ(read(db, [](Transaction& t) { return from_le64(t.get("n").get().value_or("")); }), c.want_n);
  }
}

TEST(Faults, ShortRepliesStillPageToTheEnd) {
  TempDir dir;
  embedded::Faults f;
  f.short_reply = 1.0;
  Database db = embedded::open(dir.path(), f);
  constexpr int kRows = 300;
  run(db, [&](Transaction& tx) {
    for (int i = 0; i < kRows; ++i) tx.set("r/" + std::to_string(1000 + i), std::string(10, 'v'));
  });
  struct Case {
    const char* name;
    StreamingMode mode;
    int limit;
    bool reverse;
  };
  const std::vector<Case> cases = {{"want all", StreamingMode::WantAll, 0, false},
                                   {"iterator", StreamingMode::Iterator, 0, false},
                                   {"row limit", StreamingMode::Exact, 101, false},
                                   {"reverse", StreamingMode::WantAll, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction tx = db.create_transaction();
    std::string from = "r/", to = "r0";
    std::vector<std::string> keys;
    size_t shortest = kRows;
    int replies = 0;
    for (int it = 1;; ++it) {
      RangeOptions o;
      o.mode = c.mode;
      o.limit = c.limit;
      o.iteration = it;
      o.reverse = c.reverse;
      RangeResult r = tx.get_range(from, to, o).get();
      ++replies;
      if (!r.kvs.empty()) shortest = std::min(shortest, r.kvs.size());
      for (auto& kv : r.kvs) keys.push_back(kv.key);
      if (!r.more) {
        EXPECT_TRUE(r.kvs.empty());  // every non-empty reply is cut with `more` set
        break;
      }
      ASSERT_FALSE(r.kvs.empty());  // a cut reply holds at least one row
      if (c.reverse) to = r.kvs.back().key;
      else from = r.kvs.back().key + std::string(1, '\0');
    }
    ASSERT_EQ(keys.size(), static_cast<size_t>(kRows));
    for (int i = 0; i < kRows; ++i)
      EXPECT_EQ(keys[i], "r/" + std::to_string(c.reverse ? 1000 + kRows - 1 - i : 1000 + i));
    EXPECT_GT(replies, 2);
    EXPECT_LT(shortest, static_cast<size_t>(kRows));
  }
  // Deciding "no next page" from a short row count drops rows.
  Transaction tx = db.create_transaction();
  RangeOptions o;
  o.limit = 101;
  o.mode = StreamingMode::Exact;
  size_t seen = 0;
  std::string from = "r/";
  for (;;) {
    RangeResult r = tx.get_range(from, "r0", o).get();
    seen += r.kvs.size();
    if (r.kvs.size() < 101) break;
    from = r.kvs.back().key + std::string(1, '\0');
  }
  EXPECT_LT(seen, static_cast<size_t>(kRows));
}

TEST(Faults, FromTheEnvironment) {
  TempDir dir;
  constexpr int kCalls = 20;
  {
    FaultsEnv env("commit_unknown_result:0.5");
    Database db = Database::open_embedded(dir / "unknown");
    for (int i = 0; i < kCalls; ++i) run(db, blind_increment);
    // Every 1021 applied the body once more (all kCalls succeeding at once: 2^-20).
    EXPECT_GT(from_le64(value_of(db, "n")), kCalls);
  }
  {
    FaultsEnv env(" not_committed : 1 , too_old:0 ");
    Database db = Database::open_embedded(dir / "conflicts");
    Transaction tx = db.create_transaction();
    tx.set("k", "v");
    EXPECT_EQ(code_of([&] { tx.commit(); }), code::not_committed);
    tx.reset();
    EXPECT_EQ(tx.get("k").get(), std::nullopt);  // nothing was applied
  }
  {
    FaultsEnv env("commit_unknown_lost:1,short_reply:1");
    Database db = Database::open_embedded(dir / "lost");
    Transaction tx = db.create_transaction();
    tx.set("k", "v");
    tx.set("j", "v");
    EXPECT_EQ(code_of([&] { tx.commit(); }), code::commit_unknown_result);
    tx.reset();
    EXPECT_EQ(tx.get("k").get(), std::nullopt);  // nothing was applied
    FaultsEnv clean("");
    Database plain = Database::open_embedded(dir / "lost");
    run(plain, [](Transaction& t) {
      t.set("k", "v");
      t.set("j", "v");
    });
    RangeResult r = db.create_transaction().get_range("", "\xff").get();
    EXPECT_FALSE(r.kvs.empty());
    EXPECT_TRUE(r.more);  // the whole range fits in one reply, yet it is announced as cut
  }
  {
    FaultsEnv env("too_old:1");
    Database db = Database::open_embedded(dir / "old");
    Transaction tx = db.create_transaction();
    EXPECT_EQ(code_of([&] { tx.get("k").get(); }), code::transaction_too_old);
  }
  {
    // Read at open: a handle opened before keeps its own faults.
    Database clean = Database::open_embedded(dir / "clean");
    FaultsEnv env("too_old:1");
    Transaction tx = clean.create_transaction();
    EXPECT_EQ(tx.get("k").get(), std::nullopt);
  }
}

TEST(Faults, MalformedVariableFailsTheOpenAndNamesIt) {
  TempDir dir;
  for (const char* bad : {"commit_unknown_result", "not_committed:2", "too_old:-0.1", "sometimes:0.5",
                          "too_old:0.1,", "too_old:0.1x", "too_old:", "short_reply:1.5", "commit_unknown_lost"}) {
    SCOPED_TRACE(bad);
    FaultsEnv env(bad);
    try {
      Database::open_embedded(dir / "bad");
      ADD_FAILURE() << "opened";
    } catch (const OpenError& e) {
      EXPECT_NE(std::string(e.what()).find("TOLVIN_FDB_FAULTS"), std::string::npos) << e.what();
    }
  }
  FaultsEnv empty("");
  Database db = Database::open_embedded(dir / "fine");
  run(db, [](Transaction& tx) { tx.set("k", "v"); });
}

}  // namespace
}  // namespace tolvin::fdb

namespace tolvin::fdb {
namespace {

// Runs in the suite's fault run only: the run must reach the engine, or its
// tests pass without a fault.
TEST(FaultRun, CellsOpenUnderShortRepliesAndLostCommits) {
  const char* run = std::getenv("TOLVIN_FDB_FAULTS");
  if (run == nullptr) GTEST_SKIP() << "not in the fault run";
  embedded::Faults f = embedded::parse_faults(run);
  EXPECT_GT(f.short_reply, 0);
  EXPECT_GT(f.commit_unknown_lost, 0);
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  int attempts = 0;
  for (int i = 0; i < 200; ++i)
    run_attempts(db, attempts, [&](Transaction& tx) { tx.set("k/" + std::to_string(1000 + i), "v"); });
  EXPECT_GT(attempts, 200);  // some commits were lost and retried
  // One reply holds the 200 small rows unless it is cut: of 30 reads, some
  // take more than one.
  constexpr int kReads = 30;
  size_t replies = 0;
  for (int i = 0; i < kReads; ++i) {
    size_t rows = 0;
    Transaction tx = db.create_transaction();
    std::string from = "k/";
    for (;;) {
      RangeResult r = tx.get_range(from, "k0").get();
      ++replies;
      rows += r.kvs.size();
      if (!r.more) break;
      from = r.kvs.back().key + std::string(1, '\0');
    }
    EXPECT_EQ(rows, 200u);
  }
  EXPECT_GT(replies, static_cast<size_t>(kReads));
}

}  // namespace
}  // namespace tolvin::fdb
