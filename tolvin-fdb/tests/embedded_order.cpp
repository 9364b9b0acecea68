// Key order (unsigned bytes), empty and inverted ranges, keyspace edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "embedded/key_ranges.hpp"
#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("Order.*");

namespace tolvin::fdb {
namespace {

using testing::code_of;
using testing::TempDir;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

class Order : public ::testing::Test {
 protected:
  TempDir dir;
  Database db = testing::test_database(dir.path());
  // In unsigned byte order; a prefix sorts before its extensions.
  const std::vector<std::string> ordered = {
      bytes({0x00}),       bytes({0x00, 0x00}), bytes({0x00, 0xff}), bytes({0x01}),
      "a",                 bytes({'a', 0x00}),  bytes({'a', 0x7f}),  bytes({'a', 0x80}),
      bytes({'a', 0xff}),  bytes({0x7f}),       bytes({0x80}),       bytes({0xfe}),
      bytes({0xfe, 0xff}), bytes({0xfe, 0xff, 0xff}),
  };

  void SetUp() override {
    // Written in reverse so that order cannot come from insertion.
    run(db, [&](Transaction& tx) {
      for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) tx.set(*it, "v");
    });
  }
};

TEST_F(Order, RangeReadsFollowUnsignedByteOrder) {
  std::vector<std::string> got;
  for (const auto& kv : testing::read_all(db)) got.push_back(kv.key);
  EXPECT_EQ(got, ordered);

  RangeOptions o;
  o.reverse = true;
  o.mode = StreamingMode::WantAll;
  RangeResult r = read(db, [&](Transaction& tx) { return tx.get_range("", "\xff", o).get(); });
  ASSERT_EQ(r.kvs.size(), ordered.size());
  for (size_t i = 0; i < ordered.size(); ++i) EXPECT_EQ(r.kvs[i].key, ordered[ordered.size() - 1 - i]);
}

TEST_F(Order, ContinuingAfterAKeyWithZeroKeepsItsExtensions) {
  // The smallest key after K is K + 00; K + FF would skip K's extensions.
  RangeResult r = read(db, [&](Transaction& tx) { return tx.get_range(bytes({'a', 0x00}), bytes({'b'})).get(); });
  ASSERT_EQ(r.kvs.size(), 4u);
  EXPECT_EQ(r.kvs.front().key, bytes({'a', 0x00}));
  r = read(db, [&](Transaction& tx) { return tx.get_range(bytes({'a', 0xff}), bytes({'b'})).get(); });
  ASSERT_EQ(r.kvs.size(), 1u);
  EXPECT_EQ(r.kvs.front().key, bytes({'a', 0xff}));
}

TEST_F(Order, PendingWritesOfLongKeysFollowUnsignedByteOrder) {
  // Keys longer than a machine word that differ inside the first word, in
  // the second, in the bytes past it, or by length, with bytes either side
  // of 0x80: the transaction's own writes are ordered as the stored rows are.
  const std::string p(12, 'k');
  const std::vector<std::string> keys = {
      "k" + bytes({0x00}) + p,
      "k" + bytes({0x7f}) + p,
      "k" + bytes({0x80}) + p,
      p,
      p + bytes({0x00}),
      p + bytes({0x01}) + "z",
      p + bytes({0x7f}),
      p + bytes({0x80}),
      p + bytes({0xff}),
      p + bytes({0xff, 0x00}),
      p.substr(0, 7) + bytes({0x80}) + p,
      p.substr(0, 8) + bytes({0x7f}) + p,
      p.substr(0, 8) + bytes({0x80}),
      p.substr(0, 8) + bytes({0xff}) + p,
  };
  // Every other one stored, the rest written in reverse over the stored rows
  // (and the fixture's), and a span among them cleared.
  run(db, [&](Transaction& tx) {
    for (size_t i = 0; i < keys.size(); i += 2) tx.set(keys[i], "v");
  });
  Transaction tx = db.create_transaction();
  for (size_t i = keys.size(); i-- > 0;)
    if (i % 2 == 1) tx.set(keys[i], "v");
  tx.clear_range(p + bytes({0x01}), p + bytes({0x80}));
  std::vector<std::string> all = keys;
  all.insert(all.end(), ordered.begin(), ordered.end());
  std::sort(all.begin(), all.end());
  std::vector<std::string> want;
  for (const auto& k : all)
    if (!(k >= p + bytes({0x01}) && k < p + bytes({0x80}))) want.push_back(k);
  for (bool reverse : {false, true}) {
    RangeOptions o;
    o.reverse = reverse;
    o.mode = StreamingMode::WantAll;
    // Paged to the end.
    std::vector<std::string> got;
    std::string from, to = "\xff";
    for (;;) {
      RangeResult r = tx.get_range(from, to, o).get();
      for (const auto& kv : r.kvs) got.push_back(kv.key);
      if (!r.more || r.kvs.empty()) break;
      if (reverse) to = r.kvs.back().key;
      else from = r.kvs.back().key + std::string(1, '\0');
    }
    if (reverse) std::reverse(got.begin(), got.end());
    EXPECT_EQ(got, want) << (reverse ? "reverse" : "forward");
  }
  for (size_t i = 0; i + 1 < want.size(); ++i)
    EXPECT_EQ(tx.get_key(KeySelector::first_greater_than(want[i])).get(), want[i + 1]);
}

TEST(KeyOrder, InlineComparisonIsMemcmpOrder) {
  // Random keys over a small alphabet (so that they share long prefixes) with
  // bytes on both sides of 0x80, of lengths about one and two words.
  std::mt19937 rng(7);
  const char alphabet[] = {'\x00', '\x01', 'a', '\x7f', '\x80', '\xfe', '\xff'};
  auto key = [&] {
    std::string k(rng() % 20, 'a');
    for (char& c : k) c = rng() % 3 == 0 ? alphabet[rng() % sizeof alphabet] : 'a';
    return k;
  };
  for (int i = 0; i < 20'000; ++i) {
    const std::string a = key(), b = i % 5 == 0 ? a.substr(0, rng() % (a.size() + 1)) : key();
    const int want = a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
    ASSERT_EQ(embedded::compare_keys(a, b), want)
        << ::testing::PrintToString(a) << " vs " << ::testing::PrintToString(b);
    ASSERT_EQ(embedded::key_less(a, b), a < b);
  }
}

TEST_F(Order, EmptyAndInvertedRanges) {
  struct Case {
    const char* name;
    std::string begin, end;
  };
  const std::vector<Case> cases = {
      {"begin equals end", "a", "a"},
      {"begin after end", "b", "a"},
      {"between keys", bytes({0x01, 0x00}), "a"},
      {"past the last key", bytes({0xfe, 0xff, 0xff, 0x00}), "\xff"},
      {"selector begin after end", bytes({0xfe}), bytes({0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool reverse : {false, true}) {
      RangeOptions o;
      o.reverse = reverse;
      RangeResult r = read(db, [&](Transaction& tx) { return tx.get_range(c.begin, c.end, o).get(); });
      EXPECT_TRUE(r.kvs.empty());
      EXPECT_FALSE(r.more);
    }
  }
  // Selectors that resolve to begin >= end.
  RangeResult r = read(db, [&](Transaction& tx) {
    return tx.get_range(KeySelector::first_greater_than("a"), KeySelector::last_less_or_equal("a")).get();
  });
  EXPECT_TRUE(r.kvs.empty());
}

TEST_F(Order, SelectorsClampToTheKeyspace) {
  Transaction tx = db.create_transaction();
  EXPECT_EQ(tx.get_key(KeySelector::last_less_than(bytes({0x00}))).get(), "");
  EXPECT_EQ(tx.get_key(KeySelector::first_greater_or_equal("")).get(), bytes({0x00}));
  EXPECT_EQ(tx.get_key(KeySelector::first_greater_than(bytes({0xfe, 0xff, 0xff}))).get(), "\xff");
  EXPECT_EQ(tx.get_key(KeySelector::last_less_than("\xff")).get(), bytes({0xfe, 0xff, 0xff}));
  EXPECT_EQ(tx.get_key(KeySelector{"", false, 1000}).get(), "\xff");
  EXPECT_EQ(tx.get_key(KeySelector::first_greater_than(bytes({'a', 0x00}))).get(), bytes({'a', 0x7f}));
}

TEST_F(Order, EmptyKeyAndEmptyValueAreRows) {
  run(db, [](Transaction& tx) { tx.set("", ""); });
  for (auto mode : {StreamingMode::WantAll, StreamingMode::Small}) {
    RangeOptions o;
    o.mode = mode;
    RangeResult r = read(db, [&](Transaction& tx) { return tx.get_range("", bytes({0x00, 0x00}), o).get(); });
    ASSERT_EQ(r.kvs.size(), 2u);
    EXPECT_EQ(r.kvs[0], (KeyValue{"", ""}));
    EXPECT_EQ(r.kvs[1].key, bytes({0x00}));
  }
  EXPECT_EQ(read(db, [](Transaction& tx) { return tx.get("").get(); }), std::optional<std::string>(""));
}

TEST_F(Order, SystemKeyspaceIsClosed) {
  constexpr int key_outside_legal_range = 2004;
  Transaction tx = db.create_transaction();
  EXPECT_EQ(code_of([&] { tx.set("\xff/x", "v"); }), key_outside_legal_range);
  EXPECT_EQ(code_of([&] { tx.atomic_add("\xff", 1); }), key_outside_legal_range);
  EXPECT_EQ(code_of([&] { tx.get("\xff/x").get(); }), key_outside_legal_range);
  EXPECT_EQ(code_of([&] { tx.get_range("", "\xff\xff").get(); }), key_outside_legal_range);
  EXPECT_EQ(code_of([&] { tx.clear_range("b", "a"); }), code::inverted_range);
  tx.clear_range("", "\xff");  // the whole normal keyspace is fine
  EXPECT_TRUE(tx.get_range("", "\xff").get().kvs.empty());
}

}  // namespace
}  // namespace tolvin::fdb
