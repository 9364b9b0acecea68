// Values too long to keep inline in the cell's kv table live in a table of
// their own: reads, range reads, their sizes and atomic operations see them
// as any other value, and no stored long value outlives the row pointing at it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "embedded_util.hpp"

namespace tolvin::fdb {
namespace {

using testing::large_rows;
using testing::read_all;
using testing::TempDir;
using testing::value_of;

using Rows = std::map<std::string, std::string>;

// Every kv row that points at a long value has one, and nothing else is stored.
void expect_whole(const std::string& dir, int64_t long_values) {
  const testing::LargeRows r = large_rows(dir);
  EXPECT_EQ(r.pointing, long_values);
  EXPECT_EQ(r.stored, long_values);
  // Equal counts alone could hide two errors that cancel out, such as one stored value with no row
  // and one row with no value, so both kinds of mismatch are checked separately.
  EXPECT_EQ(r.left_behind, 0);
  EXPECT_EQ(r.lost, 0);
}

// Order is dropped and a repeated key collapses into its last value, so comparing the result with
// expected rows shows missing, extra or changed rows, but not duplicates or a wrong order.
Rows as_rows(const std::vector<KeyValue>& kvs) {
  Rows out;
  for (const auto& kv : kvs) out[kv.key] = kv.value;
  return out;
}

// The same size and seed give the same bytes, so expected values can be rebuilt instead of kept.
// Bytes run from 0 to 250: zero bytes occur inside the values, and 0xff never does, which lets the
// one-byte "\xff" win a ByteMax and lose a ByteMin against any of them.
std::string filled(size_t n, int seed) {
  std::string v(n, '\0');
  // 131 and 251 share no factor, so the pattern repeats only after 251 bytes. The seed shifts it:
  // seed 1 starts 7, 138, and seed 2 starts 14, 145.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 7) % 251);
  return v;
}

TEST(LargeValues, EverySizeReadsBackWholeInPointAndRangeReads) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  Rows want;
  // Sizes crowd around 256 to test both sides of a possible cut-off. The empty value must come
  // back as a row of its own, which the comparison of whole maps below checks.
  const size_t sizes[] = {0, 1, 200, 255, 256, 257, 1'000, 4'000, 99'999, 100'000};
  run(db, [&](Transaction& tx) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      // Starting at 100 keeps every suffix three digits long, so byte order of the keys is also
      // the order of the sizes.
      const std::string key = "v/" + std::to_string(100 + i);
      want[key] = filled(sizes[i], static_cast<int>(i));
      tx.set(key, want[key]);
    }
  });
  for (const auto& [k, v] : want) EXPECT_EQ(value_of(db, k), v) << k;
  EXPECT_EQ(as_rows(read_all(db, "v/", "v0")), want);
  // Descending, a page at a time.
  std::vector<std::string> keys = read(db, [&](Transaction& tx) {
    std::vector<std::string> out;
    // '0' is the byte after '/', so "v0" as an exclusive end takes in every key that starts with
    // "v/".
    std::string end = "v0";
    for (;;) {
      RangeOptions o;
      o.limit = 3;
      o.reverse = true;
      RangeResult r = tx.get_range(KeySelector::first_greater_or_equal("v/"), KeySelector::first_greater_or_equal(end), o)
                          .get();
      for (const auto& kv : r.kvs) {
        EXPECT_EQ(kv.value, want[kv.key]) << kv.key;
        out.push_back(kv.key);
      }
      if (!r.more) return out;
      // The end is exclusive, so the smallest key of this page bounds the next one without being
      // read twice. Ten keys come as pages of 3, 3, 3 and 1.
      end = r.kvs.back().key;
    }
  });
  EXPECT_EQ(keys.size(), want.size());
  EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
  // The values of 256, 257 and 1,000 bytes may be stored either way, so the test leaves the exact
  // cut-off open: three rows must point at long values and three more may.
  const testing::LargeRows r = large_rows(dir.path());
  EXPECT_GE(r.pointing, 3);  // at least the values of 4,000 bytes and more
  EXPECT_LE(r.pointing, 6);  // never those of 255 bytes and less
  expect_whole(dir.path(), r.pointing);
}

// What a read counts of a long value is its length: byte limits and split
// points see the values, not what kv holds for them.
TEST(LargeValues, RepliesAndSplitPointsCountTheValuesThemselves) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  run(db, [&](Transaction& tx) {
    for (int i = 0; i < 20; ++i) tx.set("s/" + std::to_string(10 + i), filled(50'000, i));
  });
  RangeResult r = read(db, [&](Transaction& tx) {
    RangeOptions o;
    // Two rows make 100,000 bytes and a third passes the target at 150,000. If only the short kv
    // entries were counted, all 20 rows would fit and nothing would be left for `more`.
    o.target_bytes = 120'000;
    o.mode = StreamingMode::Exact;
    return tx.get_range(KeySelector::first_greater_or_equal("s/"), KeySelector::first_greater_or_equal("s0"), o).get();
  });
  EXPECT_TRUE(r.more);
  EXPECT_GE(r.kvs.size(), 2u);
  EXPECT_LE(r.kvs.size(), 4u);
  std::vector<std::string> splits =
      read(db, [&](Transaction& tx) { return tx.get_range_split_points("s/", "s0", 200'000).get(); });
  // About 1 MB in chunks of 200 KB: the ends and four or five points between.
  EXPECT_GE(splits.size(), 6u);
  EXPECT_LE(splits.size(), 8u);
}

// Builds the operand of a versionstamp operation: the bytes, then a four-byte offset saying where
// the ten-byte stamp goes. The operation strips the offset, so the stored length is that of
// `value`. The stamp must fit, so `at` + 10 may not exceed that length.
std::string stamped_at(const std::string& value, size_t at) {
  std::string out = value;
  const uint32_t off = static_cast<uint32_t>(at);
  out.append(reinterpret_cast<const char*>(&off), 4);
  return out;
}

TEST(LargeValues, EveryWayOfReplacingOrClearingOneDeletesIt) {
  const std::string a = filled(5'000, 1), b = filled(6'000, 2), small = "tiny";
  struct Case {
    const char* name;
    std::function<void(Transaction&)> before, change;
    Rows want;  // under "k/"
  };
  // Each byte gives 0x0f ^ 0xff = 0xf0. Operand and value have equal lengths, so the result stays
  // long.
  const std::string ones(5'000, '\x0f'), mask(5'000, '\xff'), xored(5'000, '\xf0');
  const std::vector<Case> cases = {
      {"long to short", [&](Transaction& t) { t.set("k/1", a); }, [&](Transaction& t) { t.set("k/1", small); },
       {{"k/1", small}}},
      {"short to long", [&](Transaction& t) { t.set("k/1", small); }, [&](Transaction& t) { t.set("k/1", a); },
       {{"k/1", a}}},
      {"long to long", [&](Transaction& t) { t.set("k/1", a); }, [&](Transaction& t) { t.set("k/1", b); },
       {{"k/1", b}}},
      {"long twice in one transaction",
       [&](Transaction& t) { t.set("k/1", small); },
       [&](Transaction& t) {
         // Only `b` may remain stored, although `a` was written first in the same transaction.
         t.set("k/1", a);
         t.set("k/1", b);
       },
       {{"k/1", b}}},
      {"cleared", [&](Transaction& t) { t.set("k/1", a); }, [&](Transaction& t) { t.clear("k/1"); }, {}},
      {"range cleared among short rows",
       [&](Transaction& t) {
         // Clearing up to "k/4" leaves that row out, so two long values must go, with a short row
         // between them, and one must stay.
         t.set("k/1", a);
         t.set("k/2", small);
         t.set("k/3", b);
         t.set("k/4", a);
       },
       [&](Transaction& t) { t.clear_range("k/1", "k/4"); },
       {{"k/4", a}}},
      {"cleared, then set again",
       [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) {
         // The clear has to come first: it covers "k/1" and would otherwise remove the new value
         // too.
         t.clear_range("k/", "k0");
         t.set("k/1", b);
       },
       {{"k/1", b}}},
      {"appended to", [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) { t.atomic_op("k/1", "xyz", MutationType::AppendIfFits); }, {{"k/1", a + "xyz"}}},
      {"short appended to until long", [&](Transaction& t) { t.set("k/1", small); },
       [&](Transaction& t) { t.atomic_op("k/1", a, MutationType::AppendIfFits); }, {{"k/1", small + a}}},
      {"xored", [&](Transaction& t) { t.set("k/1", ones); },
       [&](Transaction& t) { t.atomic_op("k/1", mask, MutationType::BitXor); }, {{"k/1", xored}}},
      {"byte max to a short value", [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) { t.atomic_op("k/1", "\xff", MutationType::ByteMax); }, {{"k/1", "\xff"}}},
      {"byte min keeps it", [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) { t.atomic_op("k/1", "\xff", MutationType::ByteMin); }, {{"k/1", a}}},
      {"compared and cleared", [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) { t.atomic_op("k/1", a, MutationType::CompareAndClear); }, {}},
      {"compared and kept", [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) { t.atomic_op("k/1", b, MutationType::CompareAndClear); }, {{"k/1", a}}},
      {"added to as a counter", [&](Transaction& t) { t.set("k/1", a); },
       [&](Transaction& t) { t.atomic_op("k/1", le64(1), MutationType::Add); },
       {{"k/1", le64(from_le64(a.substr(0, 8)) + 1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cell for each case keeps one case's leftovers out of the next one's counts.
    TempDir dir;
    Database db = Database::open_embedded(dir.path());
    // Committed separately, so that the change meets a value already stored rather than a pending
    // write of its own transaction.
    run(db, c.before);
    run(db, c.change);
    EXPECT_EQ(as_rows(read_all(db, "k/", "k0")), c.want);
    // Expected values have at most 8 bytes or at least 5,000, so 1,000 separates them wherever the
    // cut-off lies. The Add case counts as short: its result takes the operand's 8 bytes, and the
    // first goes from 7 to 8.
    int64_t long_values = 0;
    for (const auto& [k, v] : c.want) long_values += v.size() >= 1'000;
    expect_whole(dir.path(), long_values);
  }
}

TEST(LargeValues, VersionstampsLandInLongValuesAndUnderLongValues) {
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  const std::string body = filled(8'000, 3);
  run(db, [&](Transaction& tx) {
    tx.atomic_op("k/value", stamped_at(body, 100), MutationType::SetVersionstampedValue);
    tx.atomic_op(stamped_at("k/key/" + std::string(10, '\0'), 6), body, MutationType::SetVersionstampedKey);
  });
  Rows got = as_rows(read_all(db, "k/", "k0"));
  ASSERT_EQ(got.size(), 2u);
  // A missing "k/value" would be inserted here as an empty string, and the size check below would
  // then stop the test. With two rows and this key present, the search further down must find the
  // other.
  const std::string& value = got["k/value"];
  ASSERT_EQ(value.size(), body.size());
  EXPECT_EQ(value.substr(0, 100), body.substr(0, 100));
  EXPECT_EQ(value.substr(110), body.substr(110));
  EXPECT_NE(value.substr(100, 10), body.substr(100, 10));
  const auto keyed = std::find_if(got.begin(), got.end(), [](const auto& kv) { return kv.first != "k/value"; });
  EXPECT_EQ(keyed->first.substr(6, 8), value.substr(100, 8));  // the same commit version
  EXPECT_EQ(keyed->second, body);
  expect_whole(dir.path(), 2);
  run(db, [&](Transaction& tx) { tx.set("k/value", "short"); });
  expect_whole(dir.path(), 1);
}

// Writers of two engines (as two processes) replace each other's long values.
TEST(LargeValues, WritersOfTwoEnginesLeaveNoneBehind) {
  TempDir dir;
  Database one = Database::open_embedded(dir.path());
  Database two = Database::open_embedded(dir.path());
  std::vector<std::thread> ts;
  for (int w = 0; w < 2; ++w)
    ts.emplace_back([&, w] {
      Database& db = w == 0 ? one : two;
      for (int i = 0; i < 60; ++i)
        run(db, [&](Transaction& tx) {
          // Both writers work on the same five keys. Long sizes differ by writer and step, for
          // example 3,004 and 3,104 bytes at step 4, while steps 3, 10, 17 and so on clear
          // instead.
          const std::string key = "k/" + std::to_string(i % 5);
          if (i % 7 == 3) tx.clear(key);
          else tx.set(key, filled(i % 3 == 0 ? 10 : 3'000 + static_cast<size_t>(w * 100 + i), w));
        });
    });
  for (auto& t : ts) t.join();
  Rows got = as_rows(read_all(one, "k/", "k0"));
  // Whichever writer comes last on a key, the outcome is of the same kind: steps 55, 56 and 58
  // leave long values, 57 a short one, and 59 clears "k/4". Three long values should remain.
  int64_t long_values = 0;
  for (const auto& [k, v] : got) long_values += v.size() >= 1'000;
  expect_whole(dir.path(), long_values);
}

}  // namespace
}  // namespace tolvin::fdb
