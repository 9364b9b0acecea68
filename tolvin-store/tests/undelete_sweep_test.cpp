// The sweep of an account's recovery records: what the cut-off and the cap
// select, what is kept, the references released, and retried commits.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "store/reclaim_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/undelete.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("SweepDeleted.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "SweepDeleted.ALongListIsReadAcrossTransactions SweepDeleted.RetriedCommitsReleaseEachReferenceOnce "
    "SweepDeleted.LandedCommitsReportedUnknownFreeTheirObjectsAtOnce");

namespace tolvin::store {
namespace {

using testing::ReclaimCell;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kUndecodable =
    "recovery records that will not decode were LEFT IN PLACE: each still holds a blob reference and this record "
    "is the only thing that knows which, so clearing it would leak the bytes";

enum class Kind { Good, Undecodable, ShortMeta, Suffix15, Suffix17 };

struct Rec {
  uint64_t deleted_at;
  uint64_t uid;
  Kind kind = Kind::Good;
};

class SweepDeleted : public ReclaimCell {
 protected:
  struct Seeded {
    std::string key;
    std::string body;
    BlobId id{BlobId::Bytes{}};
  };

  // A record holding the only reference of its own body, whose object is on
  // the server.
  Seeded seed(fdb::Database& on, std::string_view account, const Rec& r, int64_t refs = 1) {
    Seeded s;
    s.body = "record body " + std::string(account) + " " + std::to_string(r.deleted_at) + "/" + std::to_string(r.uid);
    s.id = BlobId::for_bytes(s.body);
    const std::string prefix = Keyspace::undelete_prefix("t", account);
    std::string meta = encode_message_meta(s.id.bytes(), s.body.size(), 1'700'000'000);
    std::string value = undelete::encode("INBOX", meta, "\\Seen");
    s.key = Keyspace::undelete("t", account, r.deleted_at, r.uid);
    switch (r.kind) {
      case Kind::Good: break;
      case Kind::Undecodable: value += "x"; break;
      case Kind::ShortMeta: value = undelete::encode("INBOX", meta.substr(0, 20), ""); break;
      case Kind::Suffix15: s.key = s.key.substr(0, s.key.size() - 1); break;
      case Kind::Suffix17: s.key += '\x01'; break;
    }
    s3.store().put(s.body);
    fdb::run(on, [&](fdb::Transaction& tx) {
      tx.set(s.key, value);
      tx.atomic_add(Keyspace::blob(s.id.bytes()), refs);
    });
    return s;
  }
  std::vector<std::string> record_keys(std::string_view account) {
    const std::string prefix = Keyspace::undelete_prefix("t", account);
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, prefix, Keyspace::prefix_end(prefix), true); });
  }
};

TEST_F(SweepDeleted, CutOffAndCapSelectTheRecords) {
  struct Case {
    std::string name;
    std::vector<Rec> recs;  // in key order
    uint64_t cutoff, cap;
    std::vector<size_t> gone;  // indices of the records removed
    uint64_t undecodable;      // 0: no warning
  };
  const std::vector<Case> cases = {
      {"everything goes", {{10, 1}, {20, 2}, {20, 3}, {30, 1}}, kMax, 0, {0, 1, 2, 3}, 0},
      {"nothing is selected", {{10, 1}, {20, 2}, {30, 3}}, 0, 3, {}, 0},
      {"a cap above the count", {{10, 1}, {20, 2}, {30, 3}}, 0, kMax, {}, 0},
      {"cap 2 of five", {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}, 0, 2, {0, 1, 2}, 0},
      {"the newest will not decode",
       {{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1, Kind::Undecodable}},
       0,
       2,
       {0, 1, 2},
       1},
      {"deleted at the cut-off stays", {{100, 1}, {200, 1}, {300, 1}}, 200, kMax, {0}, 0},
      {"cut-off and cap together", {{100, 1}, {200, 1}, {300, 1}, {400, 1}}, 150, 2, {0, 1}, 0},
      {"keys of 15 and 17 bytes after the prefix",
       {{7, 1, Kind::Suffix15}, {8, 1}, {9, 1, Kind::Suffix17}, {10, 1}},
       kMax,
       0,
       {1, 3},
       2},
      {"meta too short to name a body", {{5, 1}, {6, 1, Kind::ShortMeta}, {7, 1}}, kMax, 0, {0, 2}, 0},
      {"one second, ordered by uid", {{100, 3}, {100, 9}}, 0, 1, {0}, 0},
      {"no records", {}, kMax, 0, {}, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string account = "acct" + std::to_string(n++);
    std::vector<Seeded> seeded;
    for (const Rec& r : c.recs) seeded.push_back(seed(db, account, r));
    std::vector<std::string> all;
    for (const Seeded& s : seeded) all.push_back(s.key);
    ASSERT_EQ(record_keys(account), all) << "records are listed in key order";

    log::Capture cap;
    const uint64_t swept_before = metrics::UNDELETE_SWEPT.load();
    const uint64_t handled = store.sweep_deleted("t", account, c.cutoff, c.cap);
    EXPECT_EQ(handled, c.gone.size());
    EXPECT_EQ(metrics::UNDELETE_SWEPT.load() - swept_before, c.gone.size());

    std::vector<std::string> left;
    for (size_t i = 0; i < seeded.size(); ++i) {
      const bool gone = std::find(c.gone.begin(), c.gone.end(), i) != c.gone.end();
      if (!gone) left.push_back(seeded[i].key);
      // A removed record's reference is released, and with it the object.
      EXPECT_EQ(refcount(seeded[i].id), gone ? 0 : 1) << i;
      EXPECT_EQ(object(seeded[i].id).has_value(), !gone) << i;
    }
    EXPECT_EQ(record_keys(account), left);
    EXPECT_TRUE(marker_keys().empty());

    auto warned = cap.with_message(kUndecodable);
    if (c.undecodable == 0) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].target, "tolvin_store::store");
      ASSERT_NE(warned[0].value_of("account"), nullptr);
      EXPECT_EQ(*warned[0].value_of("account"), account);
      ASSERT_NE(warned[0].value_of("undecodable"), nullptr);
      EXPECT_EQ(*warned[0].value_of("undecodable"), std::to_string(c.undecodable));
    }
  }
}

TEST_F(SweepDeleted, ReleasesSharedInlineAndDeferredBodies) {
  store.with_inline_max(1000);
  store.blob_gc_grace_secs = 120;
  // A record whose body a live message shares, one inline body, one object.
  const std::string shared_body = "shared with a live message " + std::string(1500, 's');
  Appended live = testing::appended(store.append_message("t", "a", "INBOX", shared_body, {}));
  const std::string meta = encode_message_meta(live.blob_id.bytes(), shared_body.size(), 1);
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::undelete("t", "a", 10, 1), undelete::encode("INBOX", meta, ""));
    tx.atomic_add(Keyspace::blob(live.blob_id.bytes()), 1);
  });
  const std::string small = "small inline body";
  const BlobId inline_id = BlobId::for_bytes(small);
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::undelete("t", "a", 11, 2),
           undelete::encode("INBOX", encode_message_meta(inline_id.bytes(), small.size(), 1), ""));
    tx.set(Keyspace::blob_data(inline_id.bytes()), small);
    tx.atomic_add(Keyspace::blob(inline_id.bytes()), 1);
  });
  Seeded object_rec = seed(db, "a", {12, 3});

  const uint64_t deferred_before = metrics::BLOB_GC_DEFERRED.load();
  const uint64_t due_low = store.blob_gc_eligible_at();
  EXPECT_EQ(store.sweep_deleted("t", "a", kMax, 0), 3u);
  const uint64_t due_high = store.blob_gc_eligible_at();
  EXPECT_TRUE(record_keys("a").empty());

  EXPECT_EQ(refcount(live.blob_id), 1);
  EXPECT_EQ(object(live.blob_id), shared_body);
  EXPECT_FALSE(get_raw(Keyspace::blob_data(inline_id.bytes())).has_value());
  EXPECT_FALSE(count_row(inline_id).has_value());
  // Only the object whose last reference went waits for the pass.
  EXPECT_EQ(metrics::BLOB_GC_DEFERRED.load() - deferred_before, 1u);
  auto markers = marker_keys();
  ASSERT_EQ(markers.size(), 1u);
  auto parsed = Keyspace::parse_blob_gc(markers[0]);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->sha, object_rec.id.bytes());
  EXPECT_GE(parsed->due, due_low);
  EXPECT_LE(parsed->due, due_high);
  EXPECT_EQ(object(object_rec.id), object_rec.body);
  EXPECT_EQ(store.fetch("t", "a", "INBOX", live.uid), shared_body);
}

// Commits that land and report 1021: the retried transaction finds the
// record gone, counts it and releases nothing more.
TEST_F(SweepDeleted, RetriedCommitsReleaseEachReferenceOnce) {
  std::vector<Seeded> seeded;
  for (uint64_t i = 0; i < 12; ++i) seeded.push_back(seed(db, "a", {100 + i, i}, 2));
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5,not_committed:0.2");
  Store swept{faulty, s3.store()};
  const uint64_t swept_before = metrics::UNDELETE_SWEPT.load();
  EXPECT_EQ(swept.sweep_deleted("t", "a", kMax, 0), seeded.size());
  EXPECT_EQ(metrics::UNDELETE_SWEPT.load() - swept_before, seeded.size());
  EXPECT_TRUE(record_keys("a").empty());
  for (const Seeded& s : seeded) {
    EXPECT_EQ(refcount(s.id), 1);
    EXPECT_EQ(object(s.id), s.body);
  }
  EXPECT_TRUE(marker_keys().empty());
}

// Commits that land and report 1021, each record holding the last reference
// of its object: a retry finds the record gone, yet without a grace the
// object goes at once and no marker waits for a sweep.
TEST_F(SweepDeleted, LandedCommitsReportedUnknownFreeTheirObjectsAtOnce) {
  std::vector<Seeded> seeded;
  for (uint64_t i = 0; i < 16; ++i) seeded.push_back(seed(db, "a", {100 + i, i}));
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5");
  Store swept{faulty, s3.store()};
  EXPECT_EQ(swept.sweep_deleted("t", "a", kMax, 0), seeded.size());
  EXPECT_TRUE(record_keys("a").empty());
  for (const Seeded& s : seeded) {
    EXPECT_FALSE(count_row(s.id).has_value());
    EXPECT_FALSE(object(s.id).has_value());
  }
  EXPECT_TRUE(marker_keys().empty());

  // With a grace the marker is the way: it stays for the sweep.
  const Seeded kept = seed(db, "b", {100, 1});
  Store graced{faulty, s3.store()};
  graced.blob_gc_grace_secs = 120;
  EXPECT_EQ(graced.sweep_deleted("t", "b", kMax, 0), 1u);
  ASSERT_EQ(marker_keys().size(), 1u);
  EXPECT_EQ(Keyspace::parse_blob_gc(marker_keys()[0])->sha, kept.id.bytes());
  EXPECT_EQ(object(kept.id), kept.body);
}

TEST_F(SweepDeleted, AnErrorInARecordTransactionEndsTheCallAndKeepsTheRest) {
  Seeded first = seed(db, "a", {1, 1});
  Seeded broken = seed(db, "a", {2, 1});
  Seeded third = seed(db, "a", {3, 1});
  put_raw(Keyspace::blob(broken.id.bytes()), std::string("\x01\x00", 2));  // a count row no release may act on
  const uint64_t swept_before = metrics::UNDELETE_SWEPT.load();
  EXPECT_EQ(testing::thrown_kind([&] { store.sweep_deleted("t", "a", kMax, 0); }), StoreError::Kind::Corruption);
  EXPECT_EQ(metrics::UNDELETE_SWEPT.load(), swept_before);
  EXPECT_EQ(record_keys("a"), (std::vector<std::string>{broken.key, third.key}));
  EXPECT_FALSE(object(first.id).has_value());
  EXPECT_EQ(object(broken.id), broken.body);
  EXPECT_EQ(refcount(third.id), 1);
}

// The list of an account with many records is read across transactions, so
// it finishes even when reads fail with transaction_too_old half of the time.
TEST_F(SweepDeleted, ALongListIsReadAcrossTransactions) {
  constexpr uint64_t kRecords = 12000;
  const std::string meta = encode_message_meta(BlobId::for_bytes("unused").bytes(), 1, 1);
  for (uint64_t from = 0; from < kRecords; from += 3000) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (uint64_t i = from; i < from + 3000; ++i)
        tx.set(Keyspace::undelete("t", "a", 1000 + i, 1), undelete::encode("INBOX", meta, "\\Seen"));
    });
  }
  // The three oldest are over the cap; their body was never stored.
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", "too_old:0.5");
  Store swept{faulty, s3.store()};
  EXPECT_EQ(swept.sweep_deleted("t", "a", 0, kRecords - 3), 3u);
  auto keys = record_keys("a");
  ASSERT_EQ(keys.size(), kRecords - 3);
  EXPECT_EQ(keys.front(), Keyspace::undelete("t", "a", 1003, 1));
  EXPECT_TRUE(marker_keys().empty());
}

}  // namespace
}  // namespace tolvin::store
