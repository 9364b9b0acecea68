// One get_range call returns one reply, sized as the real client's streaming
// modes size it; `more` says whether rows remain.
#include <gtest/gtest.h>

#include <numeric>

#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("Paging.* PagingSmallRows.*");

namespace tolvin::fdb {
namespace {

using testing::code_of;
using testing::TempDir;

constexpr int kRows = 1000;
constexpr size_t kValueSize = 1000;  // ~1 MB in all
// A storage server charges each row of a reply its key, its value and the
// 24 bytes of its key-value reference against the byte limit.
constexpr size_t kRowOverhead = 24;

std::string row_key(int i) {
  std::string s = std::to_string(i);
  return "p/" + std::string(6 - s.size(), '0') + s;
}

size_t bytes_of(const RangeResult& r) {
  size_t n = 0;
  for (const auto& kv : r.kvs) n += kRowOverhead + kv.key.size() + kv.value.size();
  return n;
}

class Paging : public ::testing::Test {
 protected:
  static inline TempDir* dir = nullptr;
  static inline Database* db = nullptr;
  static size_t row_bytes() { return kRowOverhead + row_key(0).size() + kValueSize; }

  static void SetUpTestSuite() {
    dir = new TempDir;
    db = new Database(testing::test_database(dir->path()));
    for (int start = 0; start < kRows; start += 100)
      run(*db, [&](Transaction& tx) {
        for (int i = start; i < start + 100; ++i) tx.set(row_key(i), std::string(kValueSize, 'a' + i % 26));
      });
  }
  static void TearDownTestSuite() {
    delete db;
    delete dir;
  }

  // Reads the whole range one reply at a time, as a caller must.
  std::vector<RangeResult> pages(RangeOptions o) {
    std::vector<RangeResult> out;
    Transaction tx = db->create_transaction();
    std::string from = "p/";
    std::string to = "p0";
    for (int iteration = 1;; ++iteration) {
      o.iteration = iteration;
      RangeResult r = tx.get_range(from, to, o).get();
      EXPECT_FALSE(r.kvs.empty());
      out.push_back(r);
      if (!r.more) break;
      if (o.reverse) to = r.kvs.back().key;
      else from = r.kvs.back().key + std::string(1, '\0');
    }
    return out;
  }

  // Every page but the last reaches the cap with its last row and not before.
  void expect_capped(const std::vector<RangeResult>& ps, const std::vector<size_t>& caps) {
    size_t total = 0;
    for (size_t i = 0; i < ps.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i + 1));
      size_t b = bytes_of(ps[i]);
      total += ps[i].kvs.size();
      size_t cap = caps[std::min(i, caps.size() - 1)];
      if (i + 1 < ps.size()) {
        EXPECT_TRUE(ps[i].more);
        EXPECT_GE(b, cap);
        EXPECT_LT(b - row_bytes(), cap);
      } else {
        EXPECT_FALSE(ps[i].more);
        EXPECT_LE(b, std::max(cap, row_bytes()));
      }
    }
    EXPECT_EQ(total, static_cast<size_t>(kRows));
  }
};

TEST_F(Paging, WantAllRepliesAreAbout80000Bytes) {
  RangeOptions o;
  o.mode = StreamingMode::WantAll;
  auto ps = pages(o);
  EXPECT_GT(ps.size(), 10u);  // 1 MB cannot come back in one reply
  expect_capped(ps, {80'000});
  // The pages join into the range, in order, without repeats.
  std::vector<std::string> keys;
  for (const auto& p : ps)
    for (const auto& kv : p.kvs) keys.push_back(kv.key);
  for (int i = 0; i < kRows; ++i) EXPECT_EQ(keys[i], row_key(i));
}

TEST_F(Paging, ModesCapTheirReplies) {
  struct Case {
    const char* name;
    StreamingMode mode;
    size_t cap;
  };
  const std::vector<Case> cases = {
      {"serial", StreamingMode::Serial, 80'000},
      {"small", StreamingMode::Small, 256},
      {"medium", StreamingMode::Medium, 1'000},
      {"large", StreamingMode::Large, 4'096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeOptions o;
    o.mode = c.mode;
    Transaction tx = db->create_transaction();
    RangeResult r = tx.get_range("p/", "p0", o).get();
    EXPECT_TRUE(r.more);
    EXPECT_GE(bytes_of(r), c.cap);
    EXPECT_LT(bytes_of(r) - row_bytes(), c.cap);
  }
}

TEST_F(Paging, IteratorRepliesGrowWithTheIteration) {
  RangeOptions o;
  o.mode = StreamingMode::Iterator;
  auto ps = pages(o);
  // From iteration 10 the client asks for 120,000 bytes, but one request to
  // the database returns at most 80,000.
  expect_capped(ps, {4'096, 6'144, 9'216, 13'824, 20'736, 31'104, 46'656, 69'984, 80'000, 80'000});
  ASSERT_GT(ps.size(), 10u);
  EXPECT_GT(bytes_of(ps[8]), bytes_of(ps[7]));
}

TEST_F(Paging, ReverseRepliesPageFromTheEnd) {
  RangeOptions o;
  o.mode = StreamingMode::WantAll;
  o.reverse = true;
  auto ps = pages(o);
  expect_capped(ps, {80'000});
  EXPECT_EQ(ps.front().kvs.front().key, row_key(kRows - 1));
  EXPECT_EQ(ps.back().kvs.back().key, row_key(0));
}

TEST_F(Paging, RowLimitAndByteTarget) {
  struct Case {
    const char* name;
    StreamingMode mode;
    int limit, target;
    size_t want_rows;
    bool more;
  };
  const size_t rb = row_bytes();
  const std::vector<Case> cases = {
      {"limit under the cap", StreamingMode::WantAll, 5, 0, 5, true},
      {"limit over the cap", StreamingMode::WantAll, 500, 0, (80'000 + rb - 1) / rb, true},
      {"limit of all rows", StreamingMode::Exact, kRows, 0, kRows, true},
      {"limit past all rows", StreamingMode::Exact, kRows + 5, 0, kRows, false},
      {"target under the cap", StreamingMode::WantAll, 0, 3'000, (3'000 + rb - 1) / rb, true},
      {"target over the cap", StreamingMode::Small, 0, 10'000, 1, true},
      {"exact with a target", StreamingMode::Exact, 0, 5'000, (5'000 + rb - 1) / rb, true},
      {"target of one byte", StreamingMode::WantAll, 0, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeOptions o;
    o.mode = c.mode;
    o.limit = c.limit;
    o.target_bytes = c.target;
    Transaction tx = db->create_transaction();
    RangeResult r = tx.get_range("p/", "p0", o).get();
    EXPECT_EQ(r.kvs.size(), c.want_rows);
    EXPECT_EQ(r.more, c.more);
  }
}

TEST_F(Paging, InvalidLimits) {
  Transaction tx = db->create_transaction();
  RangeOptions o;
  o.mode = StreamingMode::Exact;
  EXPECT_EQ(code_of([&] { tx.get_range("p/", "p0", o).get(); }), 2210);  // exact_mode_without_limits
  o.mode = StreamingMode::WantAll;
  o.limit = -1;  // the client's own "no limit"
  EXPECT_EQ(tx.get_range("p/", "p0", o).get().kvs.size(), tx.get_range("p/", "p0", RangeOptions{0, 0, StreamingMode::WantAll}).get().kvs.size());
  o.limit = -2;
  EXPECT_EQ(code_of([&] { tx.get_range("p/", "p0", o).get(); }), code::range_limits_invalid);
  o.limit = 0;
  o.target_bytes = -2;
  EXPECT_EQ(code_of([&] { tx.get_range("p/", "p0", o).get(); }), code::range_limits_invalid);
  o.target_bytes = 0;
  o.mode = static_cast<StreamingMode>(7);
  EXPECT_EQ(code_of([&] { tx.get_range("p/", "p0", o).get(); }), code::client_invalid_operation);
  o.limit = 0;
  o.mode = StreamingMode::Iterator;
  o.iteration = 0;
  EXPECT_EQ(code_of([&] { tx.get_range("p/", "p0", o).get(); }), code::client_invalid_operation);
}

TEST_F(Paging, AFilledLimitReportsMoreEvenAtTheEndOfTheRange) {
  // A storage server that fills a limit does not look past its last row, so
  // `more` holds even when nothing follows; the next reply is then empty.
  const size_t rb = row_bytes();
  struct Case {
    const char* name;
    int first;  // the range is [row first, end)
    StreamingMode mode;
    int limit, target;
    bool reverse;
    size_t want_rows;
    bool more;
  };
  const std::vector<Case> cases = {
      {"limit takes the last row", kRows - 10, StreamingMode::Exact, 10, 0, false, 10, true},
      {"limit takes the first row in reverse", kRows - 10, StreamingMode::Exact, 10, 0, true, 10, true},
      {"limit one past the rows", kRows - 10, StreamingMode::Exact, 11, 0, false, 10, false},
      {"limit short of the end", kRows - 11, StreamingMode::Exact, 10, 0, false, 10, true},
      {"target reached at the last row", kRows - 3, StreamingMode::WantAll, 0, static_cast<int>(3 * rb), false, 3,
       true},
      {"target one byte more than the rows", kRows - 3, StreamingMode::WantAll, 0, static_cast<int>(3 * rb + 1),
       false, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeOptions o;
    o.mode = c.mode;
    o.limit = c.limit;
    o.target_bytes = c.target;
    o.reverse = c.reverse;
    Transaction tx = db->create_transaction();
    RangeResult r = tx.get_range(row_key(c.first), "p0", o).get();
    EXPECT_EQ(r.kvs.size(), c.want_rows);
    EXPECT_EQ(r.more, c.more);
    if (!r.more || c.first != kRows - static_cast<int>(c.want_rows)) continue;
    // Nothing is left after the reply.
    RangeResult next = c.reverse ? tx.get_range(row_key(c.first), r.kvs.back().key, o).get()
                                 : tx.get_range(r.kvs.back().key + std::string(1, '\0'), "p0", o).get();
    EXPECT_TRUE(next.kvs.empty());
    EXPECT_FALSE(next.more);
  }
}

TEST(PagingSmallRows, EveryRowIsChargedItsOverhead) {
  // Small rows show the per-row charge: without it a reply holds several
  // times as many of them.
  TempDir dir;
  Database db = testing::test_database(dir.path());
  struct Case {
    size_t value_size;
    size_t cap;
    StreamingMode mode;
  };
  const std::vector<Case> cases = {{0, 80'000, StreamingMode::WantAll},
                                   {1, 80'000, StreamingMode::WantAll},
                                   {16, 4'096, StreamingMode::Large},
                                   {200, 80'000, StreamingMode::WantAll}};
  constexpr int kSmallRows = 3'000;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("value of " + std::to_string(c.value_size) + " bytes");
    const std::string prefix = "s" + std::to_string(i) + "/";
    for (int start = 0; start < kSmallRows; start += 1'000)
      run(db, [&](Transaction& tx) {
        for (int j = start; j < start + 1'000; ++j) tx.set(prefix + row_key(j), std::string(c.value_size, 'v'));
      });
    const size_t row = kRowOverhead + (prefix + row_key(0)).size() + c.value_size;
    RangeOptions o;
    o.mode = c.mode;
    Transaction tx = db.create_transaction();
    RangeResult r = tx.get_range(prefix, prefix + "\xff", o).get();
    EXPECT_EQ(r.kvs.size(), (c.cap + row - 1) / row);  // the row that reaches the cap is the last
    EXPECT_TRUE(r.more);
  }
}

}  // namespace
}  // namespace tolvin::fdb
