// Batch puts of DAV objects: many objects of one account in one transaction,
// each stored as its own put would store it, each once under retried commits.
#include <gtest/gtest.h>

#include <map>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/store/dav.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::store {
namespace {

using testing::rows_but_markers;
using testing::thrown_kind;
constexpr auto kCal = DavKind::Calendar;

struct Put {
  std::string collection, uid, body;
  PutCondition condition = PutCondition::always();
};

// What one put gave: its outcome, or its error's kind and text.
struct Result {
  std::optional<PutOutcome> outcome;
  std::optional<StoreError::Kind> error;
  std::string text;
  bool operator==(const Result&) const = default;
};

Result result_of(const Store::DavPutResult& r) {
  if (const auto* e = std::get_if<StoreError>(&r)) return {std::nullopt, e->kind(), e->what()};
  return {std::get<PutOutcome>(r), std::nullopt, ""};
}

std::string body(size_t n, int seed) {
  std::string b = "BEGIN:VCALENDAR\r\nUID:" + std::to_string(seed) + "\r\n";
  while (b.size() < n) b += static_cast<char>('a' + (b.size() * 7 + static_cast<size_t>(seed)) % 26);
  return b;
}

// Inline and chunked bodies over two collections, a uid put twice, and puts
// each refused for its own reason: a missing collection, a failed condition,
// a name, a size.
std::vector<Put> mixed_puts() {
  const std::string big = body(3 * 65536 + 17, 1);
  return {
      {"home", "a", body(300, 2)},
      {"home", "big", big},
      {"gone", "x", body(200, 3)},                                          // no such collection
      {"work", "b", body(70000, 4)},
      {"home", "a", body(900, 5)},                                          // replaces the first
      {"home", "big", body(10, 6), PutCondition::if_absent()},              // exists
      {"home", "c", body(50, 7), PutCondition::if_match(dav::etag_of(big))},  // no such object
      {"home", "big", body(40, 8), PutCondition::if_match(dav::etag_of(big))},
      {"home", "", body(40, 9)},                                            // empty name
      {"home", "huge", std::string(dav::MAX_OBJECT_SIZE + 1, 'h')},
      {"work", "bad\xff", body(40, 10)},                                    // not UTF-8
      {"work", "d", ""},
      // A put whose condition a later put of the batch would meet.
      {"work", "e", body(60, 11), PutCondition::if_match(dav::etag_of(body(61, 12)))},
      {"work", "e", body(61, 12)},
  };
}

std::vector<DavPut> views(const std::vector<Put>& puts) {
  std::vector<DavPut> out;
  for (const auto& p : puts) out.push_back(DavPut{p.collection, p.uid, p.body, p.condition});
  return out;
}

// A second cell that takes the same puts one by one.
struct OneByOne {
  testing::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  Store store{db};
  OneByOne() {
    store.dav_create_collection("t", "a@x.co", kCal, "home");
    store.dav_create_collection("t", "a@x.co", kCal, "work");
  }
  std::vector<Result> put(const std::vector<Put>& puts) {
    std::vector<Result> out;
    for (const auto& p : puts) {
      try {
        out.push_back({store.dav_put_object("t", "a@x.co", kCal, p.collection, p.uid, p.body, p.condition),
                       std::nullopt, ""});
      } catch (const StoreError& e) {
        out.push_back({std::nullopt, e.kind(), e.what()});
      }
    }
    return out;
  }
};

std::vector<Result> put_batch(const Store& store, const std::vector<Put>& puts) {
  std::vector<Result> out;
  for (const auto& r : store.dav_put_batch("t", "a@x.co", kCal, views(puts))) out.push_back(result_of(r));
  return out;
}

class DavBatch : public testing::StoreCell {
 protected:
  void SetUp() override {
    store.dav_create_collection("t", "a@x.co", kCal, "home");
    store.dav_create_collection("t", "a@x.co", kCal, "work");
  }
};

TEST_F(DavBatch, StoresWhatTheSamePutsOneByOneStore) {
  const auto puts = mixed_puts();
  const std::vector<Result> batch = put_batch(store, puts);
  OneByOne other;
  EXPECT_EQ(batch, other.put(puts));
  EXPECT_EQ(rows_but_markers(db, "t", "a@x.co"), rows_but_markers(other.db, "t", "a@x.co"));

  ASSERT_EQ(batch.size(), puts.size());
  using K = PutOutcome::Kind;
  const std::vector<std::optional<K>> kinds{K::Created, K::Created, K::Refused,    K::Created,  K::Replaced,
                                            K::Refused, K::Refused, K::Replaced,   std::nullopt, std::nullopt,
                                            std::nullopt, K::Created, K::Refused, K::Created};
  for (size_t i = 0; i < puts.size(); ++i)
    EXPECT_EQ(batch[i].outcome ? std::optional<K>(batch[i].outcome->kind) : std::nullopt, kinds[i]) << i;
  EXPECT_EQ(batch[9].error, StoreError::Kind::TooLarge);
  EXPECT_EQ(batch[8].error, StoreError::Kind::Invalid);
  EXPECT_EQ(store.dav_sync_token("t", "a@x.co", kCal, "home"), 4u);
  EXPECT_EQ(store.dav_sync_token("t", "a@x.co", kCal, "work"), 3u);
  EXPECT_EQ(store.dav_get_object("t", "a@x.co", kCal, "home", "big")->bytes, puts[7].body);
  EXPECT_EQ(store.dav_get_object("t", "a@x.co", kCal, "work", "e")->bytes, puts[13].body);
}

TEST_F(DavBatch, PastItsLimitsIsRefusedWithNothingWritten) {
  struct Case {
    size_t count, size;
    bool fits;
  };
  const uint64_t over_half = Store::kDavPutBatchBytes / 2 + 1;
  for (const Case& c : {Case{Store::kDavPutBatchObjects, 10, true}, Case{Store::kDavPutBatchObjects + 1, 10, false},
                        Case{2, Store::kDavPutBatchBytes / 2, true}, Case{2, over_half, false},
                        Case{1, dav::MAX_OBJECT_SIZE, true}}) {
    SCOPED_TRACE(std::to_string(c.count) + " x " + std::to_string(c.size));
    std::vector<Put> puts;
    uint64_t bytes = 0;
    bool fits = true;
    for (size_t i = 0; i < c.count; ++i) {
      fits = fits && dav_put_batch_fits(puts.size(), bytes, c.size);
      bytes += c.size;
      puts.push_back({"home", "o" + std::to_string(i), std::string(c.size, 'v')});
    }
    EXPECT_EQ(fits, c.fits);
    const uint64_t before = store.dav_sync_token("t", "a@x.co", kCal, "home");
    if (c.fits) {
      for (const Result& r : put_batch(store, puts)) EXPECT_TRUE(r.outcome && r.outcome->kind != PutOutcome::Kind::Refused);
      EXPECT_EQ(store.dav_sync_token("t", "a@x.co", kCal, "home"), before + c.count);
    } else {
      EXPECT_EQ(thrown_kind([&] { store.dav_put_batch("t", "a@x.co", kCal, views(puts)); }), StoreError::Kind::Invalid);
      EXPECT_EQ(store.dav_sync_token("t", "a@x.co", kCal, "home"), before);
    }
  }
  // A body refused for its size takes no room.
  EXPECT_TRUE(dav_put_batch_fits(1, Store::kDavPutBatchBytes, dav::MAX_OBJECT_SIZE + 1));
}

// Commits that land and report 1021, commits lost with the same code, and
// reads that come too late (so that full batches go on in halves): each put
// of each batch has the outcome and the rows the same puts one by one give
// on a cell without faults, and counters and change rows advance once.
TEST(DavBatchRetried, EachPutIsStoredOnceUnderUnknownResults) {
  testing::TempDir dir;
  fdb::Database db =
      testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.4,commit_unknown_lost:0.3,too_old:0.03");
  Store store(db);
  store.dav_create_collection("t", "a@x.co", kCal, "home");
  store.dav_create_collection("t", "a@x.co", kCal, "work");
  OneByOne other;
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<Put> puts = mixed_puts();
    for (auto& p : puts) p.uid += p.uid.empty() || p.uid == "huge" ? "" : std::to_string(round % 3);
    for (size_t i = puts.size(); i < Store::kDavPutBatchObjects; ++i)
      puts.push_back({i % 2 ? "home" : "work", "n" + std::to_string(i), body(100 + i, round * 100 + static_cast<int>(i))});
    EXPECT_EQ(put_batch(store, puts), other.put(puts));
  }
  EXPECT_EQ(rows_but_markers(db, "t", "a@x.co"), rows_but_markers(other.db, "t", "a@x.co"));
}

}  // namespace
}  // namespace tolvin::store
