// The garbage-collection pass over due markers and the marker count: due
// times, batches, cancelled and failed deletes, bodies referenced again
// across their own delete, and a long randomised run against the bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "store/reclaim_cell.hpp"
#include "store/s3_relay.hpp"
#include "test_util.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("BlobGcPending.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("BlobGcPending.ALargeRangeIsCountedAcrossTransactions");

namespace tolvin::store {
namespace {

using testing::ReclaimCell;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr std::string_view kTombstoneWarning = "blob GC delete failed; tombstone kept for the next pass";
constexpr std::string_view kDangling =
    "blob was re-referenced across its own GC delete: the live store now has a dangling reference; recover the "
    "object from the blob backup";

std::string le(uint64_t v) { return fdb::le64(static_cast<int64_t>(v)); }

class BlobGc : public ReclaimCell {
 protected:
  void mark(uint64_t due, const BlobId& id) { put_raw(Keyspace::blob_gc(due, id.bytes()), ""); }
  // An object on the server that nothing references any more.
  BlobId orphan(const std::string& body) { return s3.store().put(body); }
  Appended append(std::string_view account, const std::string& body) {
    return testing::appended(store.append_message("t", account, "INBOX", body, {}));
  }
  // Whether the first iterator reply with this row limit holds every marker.
  bool one_reply_of_iterator_holds(uint64_t limit) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::Iterator;
    o.iteration = 1;
    o.limit = static_cast<int>(limit);
    const std::string begin = Keyspace::blob_gc_prefix();
    return !fdb::read(db, [&](fdb::Transaction& tx) {
              return tx.get_range(begin, Keyspace::prefix_end(begin), o).get();
            }).more;
  }
};

TEST_F(BlobGc, NoMarkersDueIsAnEmptyPassThatWritesNothing) {
  const uint64_t now = 1'800'000'000;
  const BlobId id = orphan("not yet due");
  mark(now + 1, id);
  EXPECT_EQ(store.sweep_blob_gc(now, 100), BlobGcReport{});
  EXPECT_EQ(marker_keys(), std::vector<std::string>{Keyspace::blob_gc(now + 1, id.bytes())});
  EXPECT_EQ(object(id), "not yet due");
}

TEST_F(BlobGc, MarkersDueAtOrBeforeNowAreHandledAndLaterOnesWait) {
  const uint64_t now = 1'800'000'000;
  const BlobId early = orphan("due early"), exact = orphan("due exactly now"), late = orphan("due a second later");
  mark(now - 5, early);
  mark(now, exact);
  mark(now + 1, late);
  const uint64_t deleted_before = metrics::BLOB_GC_DELETED.load();
  EXPECT_EQ(store.sweep_blob_gc(now, 100), (BlobGcReport{2, 2, 0, 0, 0}));
  EXPECT_EQ(metrics::BLOB_GC_DELETED.load() - deleted_before, 2u);
  EXPECT_FALSE(object(early).has_value());
  EXPECT_FALSE(object(exact).has_value());
  EXPECT_EQ(object(late), "due a second later");
  EXPECT_EQ(marker_keys(), std::vector<std::string>{Keyspace::blob_gc(now + 1, late.bytes())});
}

TEST_F(BlobGc, LimitBoundsThePassAndZeroMeansOne) {
  struct Case {
    uint64_t limit;
    uint64_t handled;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{10, 3}}) {
    SCOPED_TRACE(c.limit);
    std::vector<BlobId> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(BlobId::for_bytes("limit " + std::to_string(c.limit) + " " + std::to_string(i)));
      put_raw(Keyspace::blob(ids.back().bytes()), le(1));  // referenced: cancelled without an object request
      mark(100 + i, ids.back());
    }
    BlobGcReport r = store.sweep_blob_gc(1000, c.limit);
    EXPECT_EQ(r, (BlobGcReport{c.handled, 0, c.handled, 0, 0}));
    // The earliest go first.
    EXPECT_EQ(marker_keys().size(), 3 - c.handled);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(get_raw(Keyspace::blob_gc(100 + i, ids[i].bytes())).has_value(), i >= c.handled);
    for (const std::string& k : marker_keys()) fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(k); });
  }
}

TEST_F(BlobGc, OnePassTakesOnlyTheFirstBatchOfTheIterator) {
  constexpr uint64_t kMarkers = 400;
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (uint64_t i = 0; i < kMarkers; ++i) {
      const BlobId id = BlobId::for_bytes("batch " + std::to_string(i));
      tx.set(Keyspace::blob(id.bytes()), le(1));
      tx.set(Keyspace::blob_gc(10, id.bytes()), "");
    }
  });
  ASSERT_FALSE(one_reply_of_iterator_holds(kMarkers));
  BlobGcReport r = store.sweep_blob_gc(10, kMarkers);
  EXPECT_GT(r.due, 0u);
  EXPECT_LT(r.due, kMarkers);
  EXPECT_EQ(r.cancelled, r.due);
  EXPECT_EQ(store.blob_gc_pending(std::nullopt), kMarkers - r.due);
  // Later passes take the rest.
  uint64_t total = r.due;
  while (store.blob_gc_pending(std::nullopt) != 0) total += store.sweep_blob_gc(10, kMarkers).due;
  EXPECT_EQ(total, kMarkers);
}

TEST_F(BlobGc, TheLargestNowNeverReachesAMarkerDueAtTheLargestTime) {
  const BlobId top = orphan("due at the end of time"), below = orphan("due just before it");
  mark(kMax, top);
  mark(kMax - 1, below);
  EXPECT_EQ(store.sweep_blob_gc(kMax, 10), (BlobGcReport{1, 1, 0, 0, 0}));
  EXPECT_EQ(marker_keys(), std::vector<std::string>{Keyspace::blob_gc(kMax, top.bytes())});
  EXPECT_EQ(object(top), "due at the end of time");
  EXPECT_FALSE(object(below).has_value());
}

TEST_F(BlobGc, AReappendBeforeThePassCancelsTheDelete) {
  store.blob_gc_grace_secs = 60;
  const std::string body = "released, then appended again";
  Appended a = append("a", body);
  auto r = release_message(db, store, "t", "a", "INBOX", a.uid);
  ASSERT_TRUE(r && r->freed);
  Appended again = append("b", body);
  EXPECT_EQ(store.sweep_blob_gc(r->due, 10), (BlobGcReport{1, 0, 1, 0, 0}));
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_EQ(object(a.blob_id), body);
  EXPECT_EQ(refcount(a.blob_id), 1);
  EXPECT_EQ(store.fetch("t", "b", "INBOX", again.uid), body);
}

TEST_F(BlobGc, AStoreDownDuringThePassKeepsTheMarkerAndTheNextPassDeletes) {
  store.blob_gc_grace_secs = 60;
  const std::string body = "deleted on the second pass";
  Appended a = append("a", body);
  auto r = release_message(db, store, "t", "a", "INBOX", a.uid);
  ASSERT_TRUE(r && r->freed);

  Store down{db, unreachable()};
  log::Capture cap;
  EXPECT_EQ(down.sweep_blob_gc(r->due, 10), (BlobGcReport{1, 0, 0, 0, 1}));
  auto warned = cap.with_message(kTombstoneWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tolvin_store::store");
  ASSERT_NE(warned[0].value_of("sha"), nullptr);
  EXPECT_EQ(*warned[0].value_of("sha"), a.blob_id.hex());
  ASSERT_NE(warned[0].value_of("error"), nullptr);
  EXPECT_EQ(*warned[0].value_of("error"), "blob: dispatch failure");
  EXPECT_EQ(marker_keys(), std::vector<std::string>{Keyspace::blob_gc(r->due, a.blob_id.bytes())});
  EXPECT_EQ(object(a.blob_id), body);

  EXPECT_EQ(store.sweep_blob_gc(r->due, 10), (BlobGcReport{1, 1, 0, 0, 0}));
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_FALSE(object(a.blob_id).has_value());
}

TEST_F(BlobGc, TwoMarkersOfOneBodyAndMissingObjectsAreDeletes) {
  const BlobId twice = orphan("marked twice");
  const BlobId never = BlobId::for_bytes("never stored anywhere");
  mark(50, twice);
  mark(70, twice);
  mark(60, never);
  EXPECT_EQ(store.sweep_blob_gc(100, 10), (BlobGcReport{3, 3, 0, 0, 0}));
  EXPECT_FALSE(object(twice).has_value());
  EXPECT_TRUE(marker_keys().empty());
  // A pass over a marker whose object went already.
  mark(80, twice);
  EXPECT_EQ(store.sweep_blob_gc(100, 10), (BlobGcReport{1, 1, 0, 0, 0}));
  EXPECT_TRUE(marker_keys().empty());
}

TEST_F(BlobGc, MalformedKeysInTheRangeAreCountedAndCleared) {
  const std::string prefix = Keyspace::blob_gc_prefix();
  const std::string well = Keyspace::blob_gc(5, BlobId::for_bytes("well-formed").bytes());
  std::string no_zero = well;
  no_zero[15] = '\x01';
  const std::vector<std::string> malformed = {
      prefix + testing::hx("00 00 00 00 00 00 00 05"),  // 15 bytes
      well.substr(0, 47),
      well + "x",
      no_zero,
  };
  for (const std::string& k : malformed) put_raw(k, "");
  const BlobId referenced = BlobId::for_bytes("still referenced");
  put_raw(Keyspace::blob(referenced.bytes()), le(1));
  mark(5, referenced);
  BlobGcReport r = store.sweep_blob_gc(5, 100);
  EXPECT_EQ(r, (BlobGcReport{malformed.size() + 1, 0, 1, 0, 0}));
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_EQ(refcount(referenced), 1);
}

TEST_F(BlobGc, PendingCountsAllMarkersOrThoseDueByATime) {
  mark(10, BlobId::for_bytes("p1"));
  mark(20, BlobId::for_bytes("p2"));
  mark(20, BlobId::for_bytes("p3"));
  mark(kMax, BlobId::for_bytes("p4"));
  // Not a marker, still a key of the range: due bytes 15, then "x".
  put_raw(Keyspace::blob_gc_prefix() + testing::hx("00 00 00 00 00 00 00 0f") + "x", "");
  put_raw("blobgd", "");  // outside the range
  struct Case {
    std::optional<uint64_t> t;
    uint64_t n;
  };
  // The end of "due by t" saturates, so a marker due at the largest time is
  // only counted without a time.
  for (const Case c : {Case{std::nullopt, 5}, Case{0, 0}, Case{9, 0}, Case{10, 1}, Case{15, 2}, Case{19, 2},
                       Case{20, 4}, Case{kMax - 1, 4}, Case{kMax, 4}})
    EXPECT_EQ(store.blob_gc_pending(c.t), c.n) << (c.t ? std::to_string(*c.t) : "all");
}

// A reference added between the delete and the check after it: the bytes
// read before the delete are put back; only when that fails is the loss
// reported.
TEST_F(BlobGc, ABodyReferencedAgainAcrossItsOwnDeleteIsPutBack) {
  struct Case {
    std::string name;
    bool sweep;           // through the pass, or the delete right after a release
    bool refuse_restore;  // the server cannot be reached for the put back
  };
  const std::vector<Case> cases = {
      {"pass, restored", true, false},
      {"pass, restore fails", true, true},
      {"after the release, restored", false, false},
      {"after the release, restore fails", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    blobtest::S3Relay relay(s3.server().port());
    Store relayed{db, via(relay.endpoint())};
    relayed.blob_gc_grace_secs = c.sweep ? 60 : 0;
    const std::string body = "re-referenced across its delete: " + c.name;
    Appended a = append("a", body);

    std::optional<Appended> again;
    relay.before_first("DELETE ", [&] {
      // An append of the same content: its object write lands before the
      // delete, its reference right after.
      again = append("b", body);
      if (c.refuse_restore) relay.refuse("PUT ");
    });
    log::Capture cap;
    const uint64_t resurrected_before = metrics::BLOB_GC_RESURRECTED.load();
    auto r = release_message(db, relayed, "t", "a", "INBOX", a.uid);
    ASSERT_TRUE(r && r->freed);
    if (c.sweep) {
      EXPECT_EQ(relayed.sweep_blob_gc(r->due, 10), (BlobGcReport{1, 1, 0, 1, 0}));
    }
    ASSERT_TRUE(again.has_value());
    if (c.sweep) {
      EXPECT_EQ(metrics::BLOB_GC_RESURRECTED.load() - resurrected_before, 1u);
    }

    EXPECT_EQ(refcount(a.blob_id), 1);
    EXPECT_TRUE(marker_keys().empty());
    auto errors = cap.with_message(kDangling);
    if (c.refuse_restore) {
      EXPECT_FALSE(object(a.blob_id).has_value());
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].level, log::Level::Error);
      ASSERT_NE(errors[0].value_of("sha"), nullptr);
      EXPECT_EQ(*errors[0].value_of("sha"), a.blob_id.hex());
    } else {
      EXPECT_EQ(object(a.blob_id), body);
      EXPECT_TRUE(errors.empty());
      EXPECT_EQ(store.fetch("t", "b", "INBOX", again->uid), body);
      size_t restored = 0;
      for (const log::Event& e : cap.events())
        if (e.level == log::Level::Warn && e.value_of("sha") && *e.value_of("sha") == a.blob_id.hex()) ++restored;
      EXPECT_EQ(restored, 1u);
    }
    const auto methods = relay.methods();
    EXPECT_EQ(std::count(methods.begin(), methods.end(), "DELETE "), 1);
    // Clean slate for the next case.
    release_message(db, store, "t", "b", "INBOX", again->uid);
    EXPECT_FALSE(object(a.blob_id).has_value());
  }
}

// Appends, releases at either grace, appends of bodies let go before,
// unreachable stores and passes, at random but repeatably; then every body
// still referenced must be in the bucket, and in the end nothing is left.
TEST_F(BlobGc, RandomisedRunNeverDeletesAReferencedBody) {
  std::mt19937 rng(20261218);
  std::vector<std::string> bodies;
  for (int i = 0; i < 10; ++i) bodies.push_back("body " + std::to_string(i) + " " + std::string(200 + i * 37, 'a' + i));
  struct Live {
    std::string account;
    uint64_t uid;
    size_t body;
  };
  std::vector<Live> live;
  std::map<size_t, int64_t> refs;
  Store down{db, unreachable()};
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  auto check = [&](int step) {
    for (size_t b = 0; b < bodies.size(); ++b) {
      const BlobId id = BlobId::for_bytes(bodies[b]);
      ASSERT_EQ(refcount(id), refs[b]) << "step " << step << " body " << b;
      if (refs[b] > 0) {
        ASSERT_EQ(object(id), bodies[b]) << "step " << step << " body " << b;
      }
    }
  };

  for (int step = 0; step < 160; ++step) {
    const size_t op = pick(10);
    if (op < 4 || live.empty()) {
      const size_t b = pick(bodies.size());
      const std::string account = "acct" + std::to_string(pick(3));
      Appended a = append(account, bodies[b]);
      live.push_back({account, a.uid, b});
      ++refs[b];
    } else if (op < 8) {
      const size_t i = pick(live.size());
      const Live gone = live[i];
      live.erase(live.begin() + static_cast<long>(i));
      Store& by = pick(5) == 0 ? down : store;
      by.blob_gc_grace_secs = pick(2) == 0 ? 0 : 30;
      auto r = release_message(db, by, "t", gone.account, "INBOX", gone.uid);
      ASSERT_TRUE(r.has_value());
      --refs[gone.body];
      EXPECT_EQ(r->freed, refs[gone.body] == 0);
    } else {
      Store& by = pick(4) == 0 ? down : store;
      by.sweep_blob_gc(core::now_secs() + pick(60), 1 + pick(5));
    }
    check(step);
  }

  // Everything let go, every marker settled: the bucket is empty.
  for (const Live& l : live) {
    ASSERT_TRUE(release_message(db, store, "t", l.account, "INBOX", l.uid).has_value());
    --refs[l.body];
  }
  check(-1);
  while (store.blob_gc_pending(std::nullopt) != 0) {
    BlobGcReport r = store.sweep_blob_gc(kMax - 1, 1000);
    ASSERT_EQ(r.errors, 0u);
    ASSERT_EQ(r.resurrected, 0u);
  }
  EXPECT_EQ(s3.object_count(), 0u);
}

// Counting markers never hangs on a range that needs many replies, even
// when reads fail with transaction_too_old half of the time.
TEST(BlobGcPending, ALargeRangeIsCountedAcrossTransactions) {
  testing::TempDir dir;
  fdb::Database clean = fdb::Database::open_embedded(dir.path() + "/cell");
  constexpr uint64_t kMarkers = 30000;
  for (uint64_t from = 0; from < kMarkers; from += 5000) {
    fdb::run(clean, [&](fdb::Transaction& tx) {
      for (uint64_t i = from; i < from + 5000; ++i)
        tx.set(Keyspace::blob_gc(i, BlobId::for_bytes(std::to_string(i)).bytes()), "");
    });
  }
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "too_old:0.5");
  Store store{db};
  EXPECT_EQ(store.blob_gc_pending(std::nullopt), kMarkers);
  EXPECT_EQ(store.blob_gc_pending(kMarkers / 2 - 1), kMarkers / 2);
}

}  // namespace
}  // namespace tolvin::store
