// Batch transactions that go on in smaller pieces when their attempts keep
// failing: on the engine with injected faults, each item lands exactly once
// and in order, pieces shrink and grow back, and what a call learned is where
// the next one starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "embedded_util.hpp"
#include "tolvin/fdb/batch.hpp"

namespace tolvin::fdb {
namespace {

using testing::TempDir;

// An engine opened with TOLVIN_FDB_FAULTS set to `faults` (read at open).
Database open_faulty(const std::string& dir, const char* faults) {
  ::setenv("TOLVIN_FDB_FAULTS", faults, 1);
  Database db = Database::open_embedded(dir);
  ::unsetenv("TOLVIN_FDB_FAULTS");
  return db;
}

std::string item_key(std::size_t i) { return "item/" + std::to_string(1000 + i); }
std::string marker_key(std::size_t i) { return "mark/" + std::to_string(1000 + i); }

// Each item reads its marker when the piece may have landed, then adds one
// to its own counter and sets its marker: applied twice, a counter shows 2.
auto counting_attempt(std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
  return [&pieces](Transaction& tx, bool maybe_landed, std::size_t lo, std::size_t hi) {
    pieces.emplace_back(lo, hi);
    for (std::size_t i = lo; i < hi; ++i) {
      if (maybe_landed && tx.get(marker_key(i)).get()) continue;
      (void)tx.get(item_key(i)).get();  // a read that may come too late
      tx.atomic_add(item_key(i), 1);
      tx.set(marker_key(i), "");
    }
  };
}

void never_gives_up(std::size_t, std::size_t, const Error& e) { throw e; }

std::vector<int64_t> counters(Database& db, std::size_t n) {
  std::vector<int64_t> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(read(db, [&](Transaction& tx) { return from_le64(tx.get(item_key(i)).get().value_or("")); }));
  return out;
}

// The pieces that committed: those not followed by another attempt at the
// same start that is not a retry of a smaller piece.
std::vector<std::size_t> starts(const std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& [lo, hi] : pieces)
    if (out.empty() || out.back() != lo) out.push_back(lo);
  return out;
}

TEST(Batch, ACleanRunTakesWholeWindowsInOrder) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  BatchWindow window(4);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  EXPECT_EQ(run_batch(db, 10, window, {}, counting_attempt(pieces), never_gives_up), 10u);
  EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 4}, {4, 8}, {8, 10}}));
  EXPECT_EQ(counters(db, 10), std::vector<int64_t>(10, 1));
  EXPECT_EQ(window.size(), 4u);
}

// 512 reads a transaction under reads that fail 5% of the time and commits
// that land or are lost while reporting 1021: a whole piece hardly ever goes
// through, so the run goes on in smaller ones, and every item is applied
// once. The window it leaves is where the next call starts.
TEST(Batch, PiecesThatKeepFailingAreCutDownAndEachItemLandsOnce) {
  TempDir dir;
  Database db =
      open_faulty(dir.path(), "too_old:0.05,commit_unknown_result:0.1,commit_unknown_lost:0.1,not_committed:0.05");
  BatchWindow window(512);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  EXPECT_EQ(run_batch(db, 512, window, {}, counting_attempt(pieces), never_gives_up), 512u);
  Database clean = Database::open_embedded(dir.path());
  EXPECT_EQ(counters(clean, 512), std::vector<int64_t>(512, 1));
  // Every attempt stays inside the items, and the pieces start in order.
  for (const auto& [lo, hi] : pieces) {
    EXPECT_LT(lo, hi);
    EXPECT_LE(hi, 512u);
  }
  const auto s = starts(pieces);
  EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
  EXPECT_GT(s.size(), 1u);
  ASSERT_LT(window.size(), 512u);

  // The next call's first piece is the size the window ended with.
  const std::size_t kept = window.size();
  pieces.clear();
  run_batch(clean, 512, window, {}, counting_attempt(pieces), never_gives_up);
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front(), std::make_pair(std::size_t{0}, kept));
}

// Pieces that commit at their first attempt double after four in a row.
TEST(Batch, PiecesGrowBackAfterCleanCommits) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  BatchWindow window(16);
  window.set(1);
  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  run_batch(db, 4 * 1 + 4 * 2 + 4 * 4 + 4 * 8 + 3, window, {}, counting_attempt(pieces), never_gives_up);
  std::vector<std::size_t> sizes;
  for (const auto& [lo, hi] : pieces) sizes.push_back(hi - lo);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 8, 8, 8, 8, 3}));
  EXPECT_EQ(window.size(), 16u);
}

// A value over the database's limit fails its transaction with an error the
// client does not retry: cut down to that item alone, the others all land.
TEST(Batch, AnErrorTheClientDoesNotRetryIsCutDownToItsItem) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  BatchWindow window(16);
  std::vector<std::pair<std::size_t, std::size_t>> given_up;
  auto attempt = [](Transaction& tx, bool, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) tx.set(item_key(i), std::string(i == 11 ? 100'001 : 10, 'v'));
  };
  auto record = [&](std::size_t lo, std::size_t hi, const Error& e) {
    EXPECT_EQ(e.code(), code::value_too_large);
    given_up.emplace_back(lo, hi);
  };
  EXPECT_EQ(run_batch(db, 16, window, {.split_on_error = true}, attempt, record), 16u);
  EXPECT_EQ(given_up, (std::vector<std::pair<std::size_t, std::size_t>>{{11, 12}}));
  for (std::size_t i = 0; i < 16; ++i)
    EXPECT_EQ(read(db, [&](Transaction& tx) { return tx.get(item_key(i)).get().has_value(); }), i != 11) << i;
  EXPECT_EQ(window.size(), 16u);  // an item's own error teaches the window nothing

  // Without the split the whole piece is given up and the run goes on.
  given_up.clear();
  TempDir other;
  Database fresh = Database::open_embedded(other.path());
  BatchWindow w8(8);
  EXPECT_EQ(run_batch(fresh, 16, w8, {}, attempt, record), 16u);
  EXPECT_EQ(given_up, (std::vector<std::pair<std::size_t, std::size_t>>{{8, 16}}));
  EXPECT_TRUE(read(fresh, [&](Transaction& tx) { return tx.get(item_key(7)).get().has_value(); }));
}

// An attempt may take fewer items than offered; with one_piece the run ends
// after the first piece that commits.
TEST(Batch, AttemptsThatTakeFewerItemsAndASinglePiece) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  BatchWindow window(8);
  std::vector<std::pair<std::size_t, std::size_t>> offered;
  auto two_at_most = [&](Transaction& tx, bool, std::size_t lo, std::size_t hi) -> std::size_t {
    offered.emplace_back(lo, hi);
    const std::size_t end = std::min(hi, lo + 2);
    for (std::size_t i = lo; i < end; ++i) tx.set(item_key(i), "v");
    return end;
  };
  EXPECT_EQ(run_batch(db, 5, window, {}, two_at_most, never_gives_up), 5u);
  EXPECT_EQ(offered, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 5}, {2, 5}, {4, 5}}));
  offered.clear();
  EXPECT_EQ(run_batch(db, 5, window, {.one_piece = true}, two_at_most, never_gives_up), 2u);
  EXPECT_EQ(offered.size(), 1u);
}

// Reads only: every item's value comes back under reads that come too late.
TEST(Batch, ReadOnlyBatchesReadEveryItem) {
  TempDir dir;
  {
    Database db = Database::open_embedded(dir.path());
    run(db, [](Transaction& tx) {
      for (std::size_t i = 0; i < 600; ++i) tx.set(item_key(i), std::to_string(i));
    });
  }
  Database db = open_faulty(dir.path(), "too_old:0.02");
  BatchWindow window(500);
  std::vector<std::string> seen(600);
  read_batch(db, 600, window, [&](Transaction& tx, bool, std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) seen[i] = tx.get(item_key(i)).get().value_or("");
  });
  for (std::size_t i = 0; i < 600; ++i) EXPECT_EQ(seen[i], std::to_string(i));
  EXPECT_LT(window.size(), 500u);
}

}  // namespace
}  // namespace tolvin::fdb
