// Read-your-writes: a transaction's reads see its own pending writes.
#include <gtest/gtest.h>

#include <algorithm>

#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("ReadYourWrites.*");

namespace tolvin::fdb {
namespace {

using testing::TempDir;
using testing::value_of;

std::vector<std::string> keys_of(const RangeResult& r) {
  std::vector<std::string> out;
  for (const auto& kv : r.kvs) out.push_back(kv.key);
  return out;
}

// The range page by page, up to the row limit: over pending writes a reply
// may end before the range does, as on a cluster. `more` is the last page's.
RangeResult all_pages(Transaction& tx, std::string begin, std::string end, RangeOptions o) {
  RangeResult out;
  const int limit = o.limit;
  for (;;) {
    if (limit > 0) o.limit = limit - static_cast<int>(out.kvs.size());
    RangeResult r = tx.get_range(begin, end, o).get();
    for (auto& kv : r.kvs) out.kvs.push_back(kv);
    out.more = r.more;
    if (!r.more || r.kvs.empty() || (limit > 0 && static_cast<int>(out.kvs.size()) == limit)) return out;
    if (o.reverse) end = r.kvs.back().key;
    else begin = r.kvs.back().key + std::string(1, '\0');
    ++o.iteration;
  }
}

class ReadYourWrites : public ::testing::Test {
 protected:
  TempDir dir;
  Database db = testing::test_database(dir.path());

  void SetUp() override {
    run(db, [](Transaction& tx) {
      for (std::string k : {"a", "b", "c", "d", "e", "f"}) tx.set(k, "stored-" + k);
      tx.set("n", le64(5));
    });
  }

  // Stored a..f; pending: set bb and a, clear c, clear [d, e\0), set d2 after it.
  void pending_writes(Transaction& tx) {
    tx.set("bb", "new-bb");
    tx.set("a", "new-a");
    tx.clear("c");
    tx.clear_range("d", std::string("e\0", 2));
    tx.set("d2", "new-d2");
  }
};

TEST_F(ReadYourWrites, PointReads) {
  Transaction tx = db.create_transaction();
  pending_writes(tx);
  EXPECT_EQ(tx.get("a").get(), "new-a");
  EXPECT_EQ(tx.get("b").get(), "stored-b");
  EXPECT_EQ(tx.get("bb").get(), "new-bb");
  EXPECT_EQ(tx.get("c").get(), std::nullopt);
  EXPECT_EQ(tx.get("d").get(), std::nullopt);
  EXPECT_EQ(tx.get("e").get(), std::nullopt);
  EXPECT_EQ(tx.get("d2").get(), "new-d2");
  EXPECT_EQ(tx.get("f").get(), "stored-f");
  // Nothing is visible outside before commit.
  EXPECT_EQ(value_of(db, "bb"), "<absent>");
  EXPECT_EQ(value_of(db, "c"), "stored-c");
  tx.commit();
  EXPECT_EQ(value_of(db, "bb"), "new-bb");
  EXPECT_EQ(value_of(db, "c"), "<absent>");
  EXPECT_EQ(value_of(db, "e"), "<absent>");
  EXPECT_EQ(value_of(db, "d2"), "new-d2");
}

TEST_F(ReadYourWrites, RangeReadsWithLimitsAndDirections) {
  const std::vector<std::string> merged = {"a", "b", "bb", "d2", "f", "n"};
  struct Case {
    int limit;
    bool reverse;
  };
  const std::vector<Case> cases = {{0, false}, {0, true}, {2, false}, {2, true}, {4, false}, {6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + (c.reverse ? " reverse" : " forward"));
    Transaction tx = db.create_transaction();
    pending_writes(tx);
    RangeOptions o;
    o.limit = c.limit;
    o.reverse = c.reverse;
    o.mode = StreamingMode::WantAll;
    RangeResult r = all_pages(tx, "", "\xff", o);
    std::vector<std::string> want = merged;
    if (c.reverse) std::reverse(want.begin(), want.end());
    if (c.limit > 0) want.resize(std::min<size_t>(want.size(), c.limit));
    EXPECT_EQ(keys_of(r), want);
    // A filled limit reports more, even when it takes the last row.
    EXPECT_EQ(r.more, c.limit > 0 && static_cast<size_t>(c.limit) <= merged.size());
    for (const auto& kv : r.kvs) EXPECT_EQ(kv.value, tx.get(kv.key).get().value());
  }
}

TEST_F(ReadYourWrites, KeySelectorsSeePendingWrites) {
  struct Case {
    KeySelector sel;
    std::string want;
  };
  const std::vector<Case> cases = {
      {KeySelector::first_greater_or_equal("b"), "b"},
      {KeySelector::first_greater_than("b"), "bb"},
      {KeySelector::first_greater_or_equal("c"), "d2"},  // c cleared, d and e range-cleared
      {KeySelector::last_less_than("d2"), "bb"},
      {KeySelector::last_less_or_equal("e"), "d2"},
      {KeySelector{"b", false, 3}, "d2"},  // b, bb, d2
      {KeySelector{"f", true, -2}, "bb"},  // f, then back: d2, bb
      {KeySelector::first_greater_than("n"), "\xff"},
      {KeySelector::last_less_than("a"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel.key + " " + std::to_string(c.sel.or_equal) + " " + std::to_string(c.sel.offset));
    Transaction tx = db.create_transaction();
    pending_writes(tx);
    EXPECT_EQ(tx.get_key(c.sel).get(), c.want);
  }
}

TEST_F(ReadYourWrites, RangeReadWithSelectors) {
  Transaction tx = db.create_transaction();
  pending_writes(tx);
  RangeOptions o;
  o.mode = StreamingMode::WantAll;
  // From after "a" up to and including "d2".
  RangeResult r = tx.get_range(KeySelector::first_greater_than("a"), KeySelector::first_greater_than("d2"), o).get();
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"b", "bb", "d2"}));
  o.reverse = true;
  o.limit = 2;
  r = tx.get_range(KeySelector::first_greater_than("a"), KeySelector::first_greater_than("d2"), o).get();
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"d2", "bb"}));
  EXPECT_TRUE(r.more);
}

TEST_F(ReadYourWrites, AtomicAddsOverStoredAndPendingValues) {
  Transaction tx = db.create_transaction();
  tx.atomic_add("n", 3);
  EXPECT_EQ(from_le64(tx.get("n").get().value()), 8);
  tx.atomic_add("n", 2);
  EXPECT_EQ(from_le64(tx.get("n").get().value()), 10);
  tx.atomic_add("fresh", 7);
  EXPECT_EQ(from_le64(tx.get("fresh").get().value()), 7);
  tx.clear_range("m", "o");  // drops n and its pending adds
  tx.atomic_add("n", 1);
  EXPECT_EQ(from_le64(tx.get("n").get().value()), 1);
  tx.set("s", le64(40));
  tx.atomic_add("s", 2);
  RangeResult r = all_pages(tx, "n", "t", {});
  ASSERT_EQ(r.kvs.size(), 2u);
  EXPECT_EQ(from_le64(r.kvs[0].value), 1);
  EXPECT_EQ(from_le64(r.kvs[1].value), 42);
  tx.commit();
  EXPECT_EQ(from_le64(value_of(db, "n")), 1);
  EXPECT_EQ(from_le64(value_of(db, "fresh")), 7);
  EXPECT_EQ(from_le64(value_of(db, "s")), 42);
}

TEST_F(ReadYourWrites, PendingAddAppliesToTheValueStoredAtCommit) {
  Transaction tx = db.create_transaction();
  tx.atomic_add("n", 10);
  run(db, [](Transaction& other) { other.atomic_add("n", 100); });
  tx.commit();  // no read, so no conflict: both adds land
  EXPECT_EQ(from_le64(value_of(db, "n")), 115);
}

TEST_F(ReadYourWrites, SetAfterClearRangeAndOverlappingClears) {
  Transaction tx = db.create_transaction();
  tx.clear_range("b", "d");
  tx.set("c", "again");
  tx.clear_range("c5", "e");  // touches the first span's neighbourhood, keeps c
  tx.clear_range("a", "b");   // adjoins the first span
  RangeResult r = all_pages(tx, "", "\xff", {});
  EXPECT_EQ(keys_of(r), (std::vector<std::string>{"c", "e", "f", "n"}));
  tx.commit();
  std::vector<std::string> stored;
  for (const auto& kv : testing::read_all(db)) stored.push_back(kv.key);
  EXPECT_EQ(stored, (std::vector<std::string>{"c", "e", "f", "n"}));
}

}  // namespace
}  // namespace tolvin::fdb
