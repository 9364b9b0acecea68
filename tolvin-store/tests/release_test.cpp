// Releasing body references: the count steps, inline bodies, GC markers, the
// delete right after the commit, retried commits and an unreachable store.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "store/reclaim_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Release.* ReleaseRetried.* Faults/SharedBody.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "*/SharedBody.CountStepsTwoOneClearedAndTheObjectGoesLast/* "
    "Release.ACountRowShorterThanEightBytesIsRefusedAndNothingChanges Release.EligibleAtIsTheClockPlusTheGrace "
    "Release.GraceZeroDeleteLeavesNoMarkerAndSparesAReappendedBody "
    "Release.GraceZeroWithTheStoreDownKeepsTheMarkerForTheSweep Release.NothingFreedNeedsNothingAfterTheCommit "
    "Release.OutcomesByCountInlineRowAndGrace ReleaseRetried.EveryAttemptWritesTheSameMarker");

namespace tolvin::store {
namespace {

using testing::ReclaimCell;
// Due times stop at this value instead of wrapping round to a small one, which would make a body
// due at once.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// It is matched against the message the store logs, so rewording one means changing the other.
constexpr std::string_view kOrphanWarning = "blob object delete failed; orphan left for sweep";

std::string le(uint64_t v) { return fdb::le64(static_cast<int64_t>(v)); }

// It adds nothing to ReclaimCell but the suite name, which the filter strings at the top refer to.
class Release : public ReclaimCell {};

// A release has two halves, and each is checked on its own: release_blob_in_txn changes the rows
// inside the transaction, and after_blob_release deals with the object once the commit is done.
// The marker links them, so the table lists it after both steps.
TEST_F(Release, OutcomesByCountInlineRowAndGrace) {
  struct Case {
    std::string name;
    // A missing row and a stored zero both count as the last reference and free the body. In a row
    // longer than eight bytes only the first eight count: three plus two extra bytes becomes a
    // clean eight-byte two.
    std::optional<std::string> count;  // the stored count row
    bool inline_row;
    uint64_t grace;
    std::optional<std::string> count_after;
    bool freed;
    bool was_inline;
    // With grace 0 the marker is written as well. It is what lets a later sweep find the object if
    // the delete after the commit does not happen.
    bool marker;          // a marker (due, sha) after the commit
    bool object_after;    // the object after after_blob_release
    bool marker_after;    // the marker after after_blob_release
    uint64_t deferred;    // BLOB_GC_DEFERRED raised by
  };
  const std::vector<Case> cases = {
      {"two references", le(2), false, 0, le(1), false, false, false, true, false, 0},
      {"five references, grace", le(5), false, 30, le(4), false, false, false, true, false, 0},
      {"two references, inline", le(2), true, 0, le(1), false, false, false, true, false, 0},
      {"long row of three", le(3) + "\x07\x07", false, 0, le(2), false, false, false, true, false, 0},
      {"long row of one", le(1) + "zz", false, 0, std::nullopt, true, false, true, false, false, 0},
      {"absent, inline", std::nullopt, true, 0, std::nullopt, true, true, false, true, false, 0},
      {"one, inline, grace", le(1), true, 60, std::nullopt, true, true, false, true, false, 0},
      {"zero", le(0), false, 0, std::nullopt, true, false, true, false, false, 0},
      {"one", le(1), false, 0, std::nullopt, true, false, true, false, false, 0},
      {"absent", std::nullopt, false, 0, std::nullopt, true, false, true, false, false, 0},
      {"one, grace", le(1), false, 60, std::nullopt, true, false, true, true, true, 1},
      {"absent, grace", std::nullopt, false, 3600, std::nullopt, true, false, true, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name makes each body, and with it the blob id, different, so count rows of earlier
    // cases don't matter.
    const std::string body = "body of the case " + c.name;
    const BlobId id = BlobId::for_bytes(body);
    // Inline bodies have no object; the object of the others is on the server.
    if (c.inline_row) put_raw(Keyspace::blob_data(id.bytes()), body);
    else s3.store().put(body);
    if (c.count) put_raw(Keyspace::blob(id.bytes()), *c.count);
    store.blob_gc_grace_secs = c.grace;
    // The due time is fixed before the transaction starts, so a retried attempt writes the same
    // marker key; the checks below rely on the same value.
    const uint64_t due = store.blob_gc_eligible_at();
    // The metric outlives a single case, so the test compares the difference and not the value.
    const uint64_t deferred_before = metrics::BLOB_GC_DEFERRED.load();

    BlobRelease r = fdb::run(db, [&](fdb::Transaction& tx) { return release_blob_in_txn(tx, id, c.grace, due); });
    EXPECT_EQ(r.freed, c.freed);
    EXPECT_EQ(r.was_inline, c.was_inline);
    EXPECT_EQ(r.sha, id);
    EXPECT_EQ(r.due, c.marker ? due : 0);
    EXPECT_EQ(count_row(id), c.count_after);
    if (c.count_after) {
      EXPECT_EQ(count_row(id)->size(), 8u);
    }
    // An inline body's row stays while references remain and goes in the same transaction as the
    // last one, which is why no marker is needed for it.
    EXPECT_EQ(get_raw(Keyspace::blob_data(id.bytes())).has_value(), c.inline_row && !c.was_inline);
    const std::vector<std::string> expected_markers =
        c.marker ? std::vector<std::string>{Keyspace::blob_gc(due, id.bytes())} : std::vector<std::string>{};
    EXPECT_EQ(marker_keys(), expected_markers);

    // With grace 0 this deletes the object and its marker. With a grace it leaves both alone and
    // only raises the deferred counter by one.
    store.after_blob_release(r);
    EXPECT_EQ(metrics::BLOB_GC_DEFERRED.load() - deferred_before, c.deferred);
    // Inline cases have no object, so the object_after value in their table rows is not looked at.
    if (!c.inline_row) {
      EXPECT_EQ(object(id).has_value(), c.object_after);
    }
    EXPECT_EQ(!marker_keys().empty(), c.marker_after);

    // The next case starts from an empty marker range.
    for (const std::string& k : marker_keys()) fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(k); });
  }
}

// Three bytes 01 00 00 could pass for a count of one, and releasing on that reading would free the
// body. The release throws instead, and the count row, the markers and the object stay as they
// were.
TEST_F(Release, ACountRowShorterThanEightBytesIsRefusedAndNothingChanges) {
  const BlobId id = s3.store().put("short count");
  put_raw(Keyspace::blob(id.bytes()), std::string("\x01\x00\x00", 3));
  std::string text;
  EXPECT_EQ(testing::thrown_kind([&] { release(store, id); }, &text), StoreError::Kind::Corruption);
  // The message has to contain the blob id, so that whoever reads it can find the damaged row.
  EXPECT_NE(text.find(id.hex()), std::string::npos) << text;
  EXPECT_EQ(count_row(id), std::string("\x01\x00\x00", 3));
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_EQ(object(id), "short count");
}

// A BlobRelease that has only its sha filled in reports nothing as freed. after_blob_release must
// then leave the object and the deferred counter alone, with or without a grace.
TEST_F(Release, NothingFreedNeedsNothingAfterTheCommit) {
  const BlobId id = s3.store().put("kept by a record");
  const uint64_t deferred_before = metrics::BLOB_GC_DEFERRED.load();
  for (uint64_t grace : {uint64_t{0}, uint64_t{60}}) {
    store.blob_gc_grace_secs = grace;
    BlobRelease kept;
    kept.sha = id;
    store.after_blob_release(kept);
  }
  EXPECT_EQ(object(id), "kept by a record");
  EXPECT_EQ(metrics::BLOB_GC_DEFERRED.load(), deferred_before);
}

// The values sit around the limit: kMax - 1 plus 1 just fits, while kMax - 1 plus 2 would wrap to
// 0 and is held at kMax.
TEST(ReleaseDue, DueTimeSaturates) {
  struct Case {
    uint64_t now, grace, due;
  };
  for (const Case c : {Case{0, 0, 0}, Case{5, 7, 12}, Case{kMax, 0, kMax}, Case{kMax - 1, 1, kMax},
                       Case{kMax - 1, 2, kMax}, Case{1, kMax, kMax}, Case{kMax, kMax, kMax}})
    EXPECT_EQ(gc_due_time(c.now, c.grace), c.due) << c.now << " + " << c.grace;
}

TEST_F(Release, EligibleAtIsTheClockPlusTheGrace) {
  for (uint64_t grace : {uint64_t{0}, uint64_t{1}, uint64_t{86400}}) {
    store.blob_gc_grace_secs = grace;
    const uint64_t before = core::now_secs();
    const uint64_t due = store.blob_gc_eligible_at();
    const uint64_t after = core::now_secs();
    EXPECT_GE(due, before + grace);
    EXPECT_LE(due, after + grace);
  }
  // Both of these would overflow once the current time is added, so the result stays at the
  // maximum.
  store.blob_gc_grace_secs = kMax;
  EXPECT_EQ(store.blob_gc_eligible_at(), kMax);
  store.blob_gc_grace_secs = kMax - 1;
  EXPECT_EQ(store.blob_gc_eligible_at(), kMax);
}

// The rows are released as usual, because the commit does not depend on the object store; only the
// delete after it fails. With grace 0 the marker is already due, so a sweep at the current time
// through the working store finishes the job.
TEST_F(Release, GraceZeroWithTheStoreDownKeepsTheMarkerForTheSweep) {
  const std::string body = "released while the store is down";
  Appended a = testing::appended(store.append_message("t", "a", "INBOX", body, {}));
  // It uses the same database as store and differs only in its object store, so everything it
  // commits is visible to the checks.
  Store down{db, unreachable()};
  log::Capture cap;
  auto r = release_message(db, down, "t", "a", "INBOX", a.uid);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->freed);
  EXPECT_FALSE(r->was_inline);

  auto warned = cap.with_message(kOrphanWarning);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].target, "tolvin_store::store");
  ASSERT_NE(warned[0].value_of("error"), nullptr);
  EXPECT_EQ(*warned[0].value_of("error"), "blob: dispatch failure");
  EXPECT_EQ(marker_keys(), std::vector<std::string>{Keyspace::blob_gc(r->due, a.blob_id.bytes())});
  EXPECT_EQ(object(a.blob_id), body);
  EXPECT_FALSE(count_row(a.blob_id).has_value());

  // The orphan is found again by the next pass.
  BlobGcReport pass = store.sweep_blob_gc(core::now_secs(), 10);
  EXPECT_EQ(pass, (BlobGcReport{1, 1, 0, 0, 0}));
  EXPECT_FALSE(object(a.blob_id).has_value());
  EXPECT_TRUE(marker_keys().empty());
}

// A release result can be out of date by the time it is acted on. The delete after the commit must
// therefore go by the body's present state and not by r.freed, or it would remove an object that a
// new message needs.
TEST_F(Release, GraceZeroDeleteLeavesNoMarkerAndSparesAReappendedBody) {
  const std::string body = "appended again before the delete";
  Appended first = testing::appended(store.append_message("t", "a", "INBOX", body, {}));
  // The release commits, then the same content is appended before the
  // delete after the commit runs.
  const uint64_t due = store.blob_gc_eligible_at();
  // The release is done by hand and not through release_message, because the second append has to
  // come between the commit and after_blob_release.
  BlobRelease r = fdb::run(db, [&](fdb::Transaction& tx) {
    tx.clear(Keyspace::message("t", "a", "INBOX", first.uid));
    return release_blob_in_txn(tx, first.blob_id, 0, due);
  });
  ASSERT_TRUE(r.freed);
  Appended second = testing::appended(store.append_message("t", "a", "INBOX", body, {}));
  store.after_blob_release(r);
  EXPECT_EQ(object(first.blob_id), body);
  // The first reference was released and the second append started again from one; the stale
  // delete has left that count in place.
  EXPECT_EQ(refcount(first.blob_id), 1);
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_EQ(store.fetch("t", "a", "INBOX", second.uid), body);

  // Its own release then deletes it.
  auto last = release_message(db, store, "t", "a", "INBOX", second.uid);
  ASSERT_TRUE(last && last->freed);
  EXPECT_FALSE(object(first.blob_id).has_value());
  EXPECT_TRUE(marker_keys().empty());
}

// Two messages share one body; the object goes only with the last reference,
// also when commits are retried.
class SharedBody : public ::testing::TestWithParam<std::string> {
 protected:
  // The order of these members matters: both database handles open a cell inside dir, and store
  // needs db and s3. Destruction runs in reverse, so the directory goes last.
  testing::TempDir dir;
  blobtest::S3Backing s3;
  // Checks read through this handle, which has no injected faults, while the store under test
  // works on the same cell through db.
  fdb::Database clean = fdb::Database::open_embedded(dir.path() + "/cell");
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", GetParam());
  Store store{db, s3.store()};

  int64_t refcount(const BlobId& id) {
    auto v = fdb::read(clean, [&](fdb::Transaction& tx) { return tx.get(Keyspace::blob(id.bytes())).get(); });
    return v ? fdb::from_le64(*v) : 0;
  }
  // refcount gives 0 both for a missing row and for a stored zero, so this is what shows that the
  // row was really cleared.
  bool has_count_row(const BlobId& id) {
    return fdb::read(clean, [&](fdb::Transaction& tx) { return tx.get(Keyspace::blob(id.bytes())).get(); })
        .has_value();
  }
};

TEST_P(SharedBody, CountStepsTwoOneClearedAndTheObjectGoesLast) {
  for (uint64_t grace : {uint64_t{0}, uint64_t{60}}) {
    SCOPED_TRACE(grace);
    store.blob_gc_grace_secs = grace;
    const std::string body = "a shared body, grace " + std::to_string(grace);
    // A mailbox and a body for each grace keep the two rounds apart within the same cell.
    const std::string mbox = "Box" + std::to_string(grace);
    Appended a = testing::appended(store.append_message("t", "a", mbox, body, {}));
    Appended b = testing::appended(store.append_message("t", "b", mbox, body, {}));
    ASSERT_EQ(a.blob_id, b.blob_id);
    EXPECT_EQ(refcount(a.blob_id), 2);

    // The result may be empty although the release took place: if the commit lands but is reported
    // as unknown, the retry finds the message gone. The count is therefore checked in any case,
    // and freed only when there is a result.
    auto first = ReclaimCell::release_message(db, store, "t", "a", mbox, a.uid);
    EXPECT_EQ(refcount(a.blob_id), 1);
    if (first) {
      EXPECT_FALSE(first->freed);
    }
    EXPECT_EQ(s3.read_behind(a.blob_id.object_key()), body);
    // A second try of the same holder releases nothing more.
    EXPECT_FALSE(ReclaimCell::release_message(db, store, "t", "a", mbox, a.uid).has_value());
    EXPECT_EQ(refcount(a.blob_id), 1);
    EXPECT_EQ(s3.read_behind(a.blob_id.object_key()), body);
    EXPECT_EQ(store.fetch("t", "b", mbox, b.uid), body);

    // The result is ignored because a retried commit can leave it empty here too; the count row
    // and the sweep below show whether the release happened.
    ReclaimCell::release_message(db, store, "t", "b", mbox, b.uid);
    EXPECT_FALSE(has_count_row(a.blob_id));
    // Whatever a retried commit skipped after it, the pass settles: with the
    // grace the object waits for its due time.
    const uint64_t horizon = core::now_secs() + grace;
    store.sweep_blob_gc(horizon, 100);
    EXPECT_FALSE(s3.read_behind(a.blob_id.object_key()).has_value());
    EXPECT_EQ(store.blob_gc_pending(std::nullopt), 0u);
  }
}

// The tests are named by index because GoogleTest allows only letters, digits and underscores in
// parameter names, and the fault strings contain colons and commas.
INSTANTIATE_TEST_SUITE_P(Faults, SharedBody,
                         ::testing::Values(std::string(""), std::string("commit_unknown_result:0.3,not_committed:0.3"),
                                           std::string("commit_unknown_result:0.5,too_old:0.2")),
                         [](const auto& info) { return "faults" + std::to_string(info.index); });

TEST(ReleaseRetried, EveryAttemptWritesTheSameMarker) {
  testing::TempDir dir;
  fdb::Database clean = fdb::Database::open_embedded(dir.path() + "/cell");
  fdb::Database db = testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.6");
  Store store{db};
  store.blob_gc_grace_secs = 600;
  size_t retried = 0;
  for (int i = 0; i < 20; ++i) {
    const BlobId id = BlobId::for_bytes("retried " + std::to_string(i));
    fdb::run(clean, [&](fdb::Transaction& tx) { tx.set(Keyspace::blob(id.bytes()), le(1)); });
    // This must stay outside the retried function. Computed in each attempt, it could change as
    // the clock moves on, and an attempt that had landed unnoticed would leave a second marker
    // under another due time.
    const uint64_t due = store.blob_gc_eligible_at();
    std::set<uint64_t> dues;
    int attempts = 0;
    // If the first attempt lands but is reported as unknown, the next one finds no count row. That
    // still counts as freed, so it writes the marker again under the same key, and one marker
    // remains.
    BlobRelease r = fdb::run(db, [&](fdb::Transaction& tx) {
      // attempts and dues live outside the function, so they collect values from attempts whose
      // own result is thrown away.
      ++attempts;
      BlobRelease got = release_blob_in_txn(tx, id, store.blob_gc_grace_secs, due);
      dues.insert(got.due);
      return got;
    });
    if (attempts > 1) ++retried;
    EXPECT_TRUE(r.freed);
    EXPECT_EQ(dues, std::set<uint64_t>{due});
    auto keys = fdb::read(clean, [&](fdb::Transaction& tx) {
      return range_keys(tx, Keyspace::blob_gc_prefix(), Keyspace::prefix_end(Keyspace::blob_gc_prefix()), true);
    });
    EXPECT_EQ(std::count(keys.begin(), keys.end(), Keyspace::blob_gc(due, id.bytes())), 1);
    auto count = fdb::read(clean, [&](fdb::Transaction& tx) { return tx.get(Keyspace::blob(id.bytes())).get(); });
    EXPECT_FALSE(count.has_value());
  }
  // Without at least one retry the loop would have proved nothing about repeated attempts, so the
  // test fails in that case.
  EXPECT_GT(retried, 0u);
}

}  // namespace
}  // namespace tolvin::store
