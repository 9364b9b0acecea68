// Injected failures: the hazard of a commit that lands yet reports 1021, and
// the marker key that guards a retried body against it.
#include <gtest/gtest.h>

#include "embedded/engine.hpp"
#include "embedded_util.hpp"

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
                          "too_old:0.1,", "too_old:0.1x", "too_old:"}) {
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
