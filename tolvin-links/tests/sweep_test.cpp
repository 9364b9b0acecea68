// The link sweep against an embedded cell whose bodies live on the S3 test
// server: what it counts, what it releases and deletes, and how a pass is
// continued.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "store/store_cell.hpp"
#include "store/reclaim_cell.hpp"
#include "links/commit_hook.hpp"
#include "links/link_rows.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/links/sweep.hpp"
#include "runs.hpp"

// Paging reads and retried reclamations: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Sweep.*");
// Not under faults: it needs all rows in one page.
TOLVIN_NOT_UNDER_FAULTS("Sweep.UndecodableRowsAreCountedLeftInPlaceAndSkipTheLimitTest");

namespace {

using namespace tolvin;
namespace sweep = links::sweep;
using links::LinkRecord;
using namespace links::testing;
using store::BlobId;
using store::Keyspace;

// Sets up link records and their blobs by hand, runs sweep passes over them at a fixed time, and
// compares the returned report with the rows, reference counts and objects left behind. A link
// passes through two stages: once its end plus the grace is reached, its blob reference is
// released and its record stamped with reclaimed_ms; once the retention after that stamp is over,
// its rows are deleted. The fixture builds links in a chosen state, and config() selects a dry or
// an applied pass. Races are staged with commit hooks that run other work just before or after a
// commit.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

// Grace and retention are in seconds while link times are in milliseconds, so the default grace of
// 3600 equals one kHour. The limit and page are far above the number of links made here, so one
// pass covers the range unless a test lowers them.
sweep::SweepConfig config(bool apply, int64_t grace_secs = 3600, int64_t retention_secs = 86'400) {
  sweep::SweepConfig c;
  c.grace_secs = grace_secs;
  c.retention_secs = retention_secs;
  c.limit = 50'000;
  c.page = 500;
  c.dry_run = !apply;
  return c;
}

// Tests build a link with link_to() when its blob must really be stored and counted, or with
// create_link() alone when only the record matters.
class Sweep : public store::testing::ReclaimCell {
 protected:
  // Passed to each sweep as the current time, so boundaries can be tested to the millisecond. The
  // due time of a blob marker does not follow it: that one is compared with store::now_secs().
  const int64_t now = 1'800'000'000'000;
  // Goes up with each link made through it, so no number is handed to token_for twice within a
  // test.
  int next_ = 0;

  // A link whose blob reference the service took when it created the link.
  std::pair<Id, ServiceLink> link_to(const std::string& body, ServiceLink l = {}) {
    // Each call takes one more reference on the body, even when the same body is already stored;
    // tests that link one body repeatedly count on this.
    const BlobId sha = store.put_blob_referenced(body);
    l.blob_sha_hex = sha.hex();
    l.size = body.size();
    const Id id = links::Token(token_for(next_++)).hash();
    create_link(db, id, l);
    return {id, l};
  }
  // A link that expired ago_ms before now. With the default one hour grace, ended(2 * kHour) has
  // been due for an hour, while ended(0) ends exactly at now.
  ServiceLink ended(int64_t ago_ms) const {
    ServiceLink l;
    l.created_ms = now - 100 * kHour;
    l.expires_ms = now - ago_ms;
    return l;
  }
  // An absent row gives nullopt, which lets a test tell a deleted record from one that merely
  // lacks a stamp.
  std::optional<LinkRecord> record(const Id& id) {
    auto v = get_raw(record_key(id));
    if (!v) return std::nullopt;
    return LinkRecord::decode(*v);
  }
};

// The whole report is compared, so a counter that moved without cause would fail the test too.
TEST_F(Sweep, EmptyRangeIsCompleteWithNothingCounted) {
  auto r = sweep::sweep(store, config(true), now);
  sweep::SweepReport want;
  want.complete = true;
  EXPECT_EQ(r, want);
}

// Each case holds one link and names the one class it must fall into. Both boundaries are
// inclusive: with a grace of 3600 s, a link that expired at now - 3,600,000 ms is due, and one
// that expired 1 ms later is not.
TEST_F(Sweep, ClassificationTableAtEqualityAndSaturated) {
  struct Case {
    const char* what;
    ServiceLink link;
    int64_t grace_secs;
    int64_t retention_secs;
    const char* counted;  // the one counter besides scanned
  };
  // Starts from a link ending exactly at now whose hash names no blob, so a case changes only the
  // fields it is about.
  auto make = [&](auto f) {
    ServiceLink l = ended(0);
    l.blob_sha_hex = "not a blob hash";
    f(l);
    return l;
  };
  // The kI64Max cases hold a number of seconds that would overflow if multiplied by 1000. They
  // expect the link to stay in its current stage, as if the period never ended.
  const Case cases[] = {
      {"due exactly at end + grace", make([&](ServiceLink& l) { l.expires_ms = now - kHour; }), 3600, 0, "reclaimed"},
      {"1 ms inside the grace", make([&](ServiceLink& l) { l.expires_ms = now - kHour + 1; }), 3600, 0, "in_grace"},
      {"grace 0 due at the end exactly", make([&](ServiceLink& l) { l.expires_ms = now; }), 0, 0, "reclaimed"},
      {"live 1 ms before expiry", make([&](ServiceLink& l) { l.expires_ms = now + 1; }), 0, 0, "live"},
      {"at its cap but live until expiry",
       make([&](ServiceLink& l) {
         // Using up the downloads, here 1 of 1, does not end a link for the sweep; it counts as
         // live until expires_ms.
         l.expires_ms = now + 1;
         l.max_downloads = 1;
         l.downloads = 1;
       }),
       0, 0, "live"},
      {"revoked before expiry ends at revoked_ms",
       make([&](ServiceLink& l) {
         // Expiry is 100 hours away, but the revocation one hour ago is the end that counts, so a
         // 3600 s grace is over exactly at now.
         l.expires_ms = now + 100 * kHour;
         l.revoked = true;
         l.revoked_ms = now - kHour;
       }),
       3600, 0, "reclaimed"},
      {"revoked without a time ends at expiry",
       make([&](ServiceLink& l) {
         // With no revoked_ms the end falls back to expires_ms, 1 ms ahead. Being revoked the link
         // is no longer live, and not being due it counts as in_grace even with a grace of 0.
         l.expires_ms = now + 1;
         l.revoked = true;
       }),
       0, 0, "in_grace"},
      {"grace saturated never due", make([&](ServiceLink& l) { l.expires_ms = now - kHour; }), kI64Max, 0, "in_grace"},
      {"reclaimed at the retention end", make([&](ServiceLink& l) { l.reclaimed_ms = now - 86'400'000; }), 0,
       86'400, "deleted"},
      {"reclaimed 1 ms inside the retention", make([&](ServiceLink& l) { l.reclaimed_ms = now - 86'400'000 + 1; }),
       0, 86'400, "already_reclaimed"},
      {"retention saturated", make([&](ServiceLink& l) { l.reclaimed_ms = now; }), 0, kI64Max, "already_reclaimed"},
      {"reclaimed beats live", make([&](ServiceLink& l) {
         // The stamp is looked at before the expiry: with a retention of 0, a stamp 1 ms old is
         // enough to delete a link that would otherwise have an hour to live.
         l.expires_ms = now + kHour;
         l.reclaimed_ms = now - 1;
       }),
       0, 0, "deleted"},
  };
  for (const Case& c : cases) {
    // The dry run comes first and must choose the same class as the applied pass.
    for (bool apply : {false, true}) {
      // Removes the record left by the previous run; otherwise scanned would be more than 1 and an
      // old link could add to the counters.
      fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(Keyspace::download_links_prefix(), Keyspace::download_links_end()); });
      const Id id = links::Token(token_for(next_++)).hash();
      create_link(db, id, c.link);
      auto r = sweep::sweep(store, config(apply, c.grace_secs, c.retention_secs), now);
      // Checking all five counters, and not just the expected one, also catches a link counted in
      // two classes.
      const std::map<std::string, uint64_t> got = {{"reclaimed", r.reclaimed}, {"in_grace", r.in_grace},
                                                   {"live", r.live},           {"deleted", r.deleted},
                                                   {"already_reclaimed", r.already_reclaimed}};
      for (const auto& [name, n] : got) EXPECT_EQ(n, name == c.counted ? 1u : 0u) << c.what << " " << name << " apply " << apply;
      EXPECT_EQ(r.scanned, 1u) << c.what;
      EXPECT_EQ(r.errors, 0u) << c.what;
      if (std::string(c.counted) == "reclaimed") {
        // No blob hash: an applied pass releases nothing (shared), a dry run predicts a last reference.
        EXPECT_EQ(r.blobs_shared, apply ? 1u : 0u) << c.what;
        EXPECT_EQ(r.blobs_freed, apply ? 0u : 1u) << c.what;
        // The bytes come from the size in the link record and are counted even when the blob is
        // shared and stays.
        EXPECT_EQ(r.bytes_reclaimed, c.link.size) << c.what;
        EXPECT_EQ(record(id)->reclaimed_ms, apply ? std::optional<int64_t>(now) : std::nullopt) << c.what;
      }
      if (std::string(c.counted) == "deleted") {
        // A dry run counts the deletion but must leave the record where it is.
        EXPECT_EQ(get_raw(record_key(id)).has_value(), !apply) << c.what;
      }
    }
  }
}

TEST_F(Sweep, SharedBlobGoesFromTwoToOneAndKeepsItsObject) {
  const std::string body = "From: a@x\r\n\r\n" + std::string(3000, 'm');
  store::Appended msg = store::testing::appended(store.append_message("t1", "a@x.example", "INBOX", body, {}));
  auto [id, l] = link_to(body, ended(2 * kHour));
  // One reference belongs to the message and one to the link, since equal bodies share a blob.
  ASSERT_EQ(refcount(msg.blob_id), 2);
  // The dry pass gives the same counts as the applied one below, but neither the count nor the
  // record may change.
  auto dry = sweep::sweep(store, config(false), now);
  EXPECT_EQ(dry.reclaimed, 1u);
  EXPECT_EQ(dry.blobs_shared, 1u);
  EXPECT_EQ(refcount(msg.blob_id), 2);
  EXPECT_FALSE(record(id)->reclaimed_ms);

  auto r = sweep::sweep(store, config(true), now);
  EXPECT_EQ(r.reclaimed, 1u);
  EXPECT_EQ(r.blobs_shared, 1u);
  EXPECT_EQ(r.blobs_freed, 0u);
  EXPECT_EQ(r.bytes_reclaimed, body.size());
  EXPECT_EQ(refcount(msg.blob_id), 1);
  EXPECT_EQ(object(msg.blob_id), body);
  // A marker belongs to a blob that lost its last reference; here the message still holds one.
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_EQ(record(id)->reclaimed_ms, now);
  EXPECT_EQ(store.fetch("t1", "a@x.example", "INBOX", msg.uid), body);

  // The next pass only counts it.
  auto again = sweep::sweep(store, config(true), now);
  EXPECT_EQ(again.already_reclaimed, 1u);
  EXPECT_EQ(again.reclaimed, 0u);
  // The stamp keeps a later pass from releasing the link's reference again, which would take the
  // one the message relies on.
  EXPECT_EQ(refcount(msg.blob_id), 1);
}

TEST_F(Sweep, LastReferenceAtGraceZeroClearsTheCountAndDeletesTheObject) {
  const std::string body(5000, 'z');
  auto [id, l] = link_to(body, ended(2 * kHour));
  const BlobId sha = BlobId::for_bytes(body);
  ASSERT_EQ(object(sha), body);
  // With no blob grace the object is deleted within the sweep call itself instead of being left
  // for a later collection.
  store.blob_gc_grace_secs = 0;
  auto r = sweep::sweep(store, config(true), now);
  EXPECT_EQ(r.blobs_freed, 1u);
  // Giving up the last reference removes the count row; it does not leave a row holding zero.
  EXPECT_FALSE(count_row(sha));
  EXPECT_EQ(object(sha), std::nullopt);
  // The release's marker went through the store's re-check and was settled.
  EXPECT_TRUE(marker_keys().empty());
}

// Commits that land and report 1021: a retry finds the link stamped, and the
// object its landed attempt freed still goes at once without a grace.
TEST_F(Sweep, LandedCommitsReportedUnknownStillDeleteTheObject) {
  std::vector<std::pair<Id, BlobId>> links;
  // Each body has a different length, 5000 to 5011 bytes, so the links share no blob and each
  // holds a last reference.
  for (int i = 0; i < 12; ++i) {
    const std::string body(5000 + i, 'u');
    links.emplace_back(link_to(body, ended(2 * kHour)).first, BlobId::for_bytes(body));
  }
  // A second store on the same cell and the same object server. Only its commits are subject to
  // the fault, so the checks below read through the ordinary handle.
  store::Store faulty(store::testing::open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5"),
                      s3.store());
  sweep::sweep(faulty, config(true), now);
  // The checks go by the final state and not by the report: a retry that finds its own stamp
  // cannot be told from a link reclaimed earlier.
  for (const auto& [id, sha] : links) {
    EXPECT_EQ(record(id)->reclaimed_ms, now);
    EXPECT_FALSE(count_row(sha));
    EXPECT_EQ(object(sha), std::nullopt);
  }
  EXPECT_TRUE(marker_keys().empty());
}

TEST_F(Sweep, GraceZeroDeleteChecksTheCountAgainAfterTheCommit) {
  const std::string body(5000, 'w');
  auto [id, l] = link_to(body, ended(2 * kHour));
  const BlobId sha = BlobId::for_bytes(body);
  // The same body is appended again right after the release committed, before
  // the object is deleted.
  store::Appended again{};
  // The order staged is: the release clears the count, the append sets it to 1 again, and only
  // then does the sweep turn to the object.
  auto hook = std::make_shared<CommitHook>();
  hook->after_commit = [&] {
    again = store::testing::appended(store.append_message("t1", "a@x.example", "INBOX", body, {}));
  };
  // The hook is on this store's database handle; the append in it goes through the plain store.
  store::Store racing(hooked(db, hook), s3.store());
  racing.blob_gc_grace_secs = 0;
  auto r = sweep::sweep(racing, config(true), now);
  // Counts the release of the last reference, not the deletion of the object, so it stays 1
  // although the object survives.
  EXPECT_EQ(r.blobs_freed, 1u);
  EXPECT_EQ(refcount(sha), 1);
  // Deleting on the strength of the committed release alone would leave the new message without
  // its body.
  EXPECT_EQ(object(sha), body);
  EXPECT_TRUE(marker_keys().empty());
  EXPECT_EQ(store.fetch("t1", "a@x.example", "INBOX", again.uid), body);
}

TEST_F(Sweep, LastReferenceAtGraceAboveZeroWritesTheMarkerAndKeepsTheObject) {
  const std::string body(5000, 'y');
  auto [id, l] = link_to(body, ended(2 * kHour));
  const BlobId sha = BlobId::for_bytes(body);
  store.blob_gc_grace_secs = 7200;
  // The metric is shared by the whole process, so only its increase can be checked.
  const uint64_t deferred = metrics::BLOB_GC_DEFERRED.load();
  // The marker's due time is taken from the clock during the sweep. Reading the clock before and
  // after gives a range that holds even if a second passes in between.
  const uint64_t earliest = store::now_secs() + 7200;
  auto r = sweep::sweep(store, config(true), now);
  const uint64_t latest = store::now_secs() + 7200;
  EXPECT_EQ(r.blobs_freed, 1u);
  EXPECT_FALSE(count_row(sha));
  // Until the marker falls due the object stays, although nothing refers to it and its count row
  // is gone.
  EXPECT_EQ(object(sha), body);
  auto markers = marker_keys();
  ASSERT_EQ(markers.size(), 1u);
  auto m = Keyspace::parse_blob_gc(markers[0]);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sha, sha.bytes());
  EXPECT_GE(m->due, earliest);
  EXPECT_LE(m->due, latest);
  EXPECT_EQ(metrics::BLOB_GC_DEFERRED.load(), deferred + 1);
}

TEST_F(Sweep, InlineBodyAndMissingCountRow) {
  store::Store inline_store(db, s3.store());
  // The 10 byte body is well under this limit, so it is kept in a database row and not as an
  // object.
  inline_store.with_inline_max(65'536);
  inline_store.blob_gc_grace_secs = 3600;
  const std::string body = "small body";
  const BlobId sha = inline_store.put_blob_referenced(body);
  ServiceLink l = ended(2 * kHour);
  l.blob_sha_hex = sha.hex();
  const Id id = links::Token("inline-link-token-1").hash();
  create_link(db, id, l);
  // A link whose blob has no count row at all is its last reference.
  ServiceLink orphan = ended(2 * kHour);
  const BlobId none = BlobId::for_bytes("never stored");
  orphan.blob_sha_hex = none.hex();
  const Id oid = links::Token("orphan-link-token-1").hash();
  create_link(db, oid, orphan);
  // Makes sure the body really was stored inline; without this the check that the row is gone
  // could pass for nothing.
  ASSERT_TRUE(get_raw(Keyspace::blob_data(sha.bytes())));

  auto r = sweep::sweep(inline_store, config(true), now);
  EXPECT_EQ(r.reclaimed, 2u);
  EXPECT_EQ(r.blobs_freed, 2u);
  // An inline body goes at once even though the blob grace is 3600 s.
  EXPECT_FALSE(get_raw(Keyspace::blob_data(sha.bytes())));
  EXPECT_FALSE(count_row(sha));
  auto markers = marker_keys();
  ASSERT_EQ(markers.size(), 1u);  // the orphan's only: an inline body needs none
  EXPECT_EQ(Keyspace::parse_blob_gc(markers[0])->sha, none.bytes());
}

TEST_F(Sweep, TwoSweepsAtOnceReleaseOnce) {
  const std::string body(4000, 'q');
  store.append_message("t1", "a@x.example", "INBOX", body, {});
  store.append_message("t1", "a@x.example", "Archive", body, {});
  auto [id, l] = link_to(body, ended(2 * kHour));
  const BlobId sha = BlobId::for_bytes(body);
  // Two messages and the link hold one reference each.
  ASSERT_EQ(refcount(sha), 3);

  // The other sweep runs its whole pass between this one's read and its commit.
  sweep::SweepReport other;
  auto hook = std::make_shared<CommitHook>();
  // The inner sweep uses the plain store and stamps the link first. The outer one then has to read
  // the record again, finds the stamp and counts the link as already reclaimed.
  hook->before_commit = [&] { other = sweep::sweep(store, config(true), now); };
  store::Store racing(hooked(db, hook), s3.store());
  auto mine = sweep::sweep(racing, config(true), now);
  EXPECT_EQ(other.reclaimed, 1u);
  EXPECT_EQ(mine.reclaimed, 0u);
  EXPECT_EQ(mine.already_reclaimed, 1u);
  // Down from 3 by one. Two releases would leave 1 and put a message's body at risk.
  EXPECT_EQ(refcount(sha), 2);

  // And many links swept by two threads at once.
  std::vector<Id> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(link_to(body, ended(2 * kHour)).first);
  // The two messages plus 20 new links; the link swept above gave up its reference already.
  ASSERT_EQ(refcount(sha), 22);
  sweep::SweepReport a, b;
  std::thread ta([&] { a = sweep::sweep(store, config(true), now); });
  std::thread tb([&] { b = sweep::sweep(store, config(true), now); });
  ta.join();
  tb.join();
  // How the links are divided between the threads depends on timing, so only the sum is fixed.
  EXPECT_EQ(a.reclaimed + b.reclaimed, 20u);
  EXPECT_EQ(a.errors + b.errors, 0u);
  EXPECT_EQ(refcount(sha), 2);
  for (const Id& x : ids) EXPECT_EQ(record(x)->reclaimed_ms, now);
}

TEST_F(Sweep, LimitAndPageContinueFromTheLastRowExamined) {
  std::vector<std::string> keys;
  for (int i = 0; i < 10; ++i) {
    ServiceLink l = ended(2 * kHour);
    l.blob_sha_hex = "x";
    const Id id = links::Token(token_for(100 + i)).hash();
    create_link(db, id, l);
    keys.push_back(record_key(id));
  }
  // Ids are hashes, so the order of creation says nothing about the order in which the sweep meets
  // the rows.
  std::sort(keys.begin(), keys.end());
  sweep::SweepConfig c = config(true);
  // The limit is below the page size, so the pass has to stop in the middle of a page it has read.
  c.limit = 3;
  c.page = 5;
  auto first = sweep::sweep(store, c, now);
  EXPECT_EQ(first.scanned, 3u);
  EXPECT_FALSE(first.complete);
  ASSERT_TRUE(first.cursor);
  // The last examined key plus a 00 byte is the smallest key after it, so the next pass neither
  // repeats that row nor skips one.
  EXPECT_EQ(*first.cursor, keys[2] + '\0');
  // Every record once, pass after pass from each cursor.
  uint64_t reclaimed = first.reclaimed;
  int passes = 1;
  for (auto cur = first.cursor; cur; ++passes) {
    c.cursor = cur;
    auto r = sweep::sweep(store, c, now);
    // A row visited twice would show up here, since the earlier pass has stamped it.
    EXPECT_EQ(r.already_reclaimed, 0u);
    reclaimed += r.reclaimed;
    // The counter goes up after the loop body, so 1 here means the second pass, which covers the
    // fourth to sixth keys.
    if (passes == 1) {
      EXPECT_EQ(r.scanned, 3u);
      ASSERT_TRUE(r.cursor);
      EXPECT_EQ(*r.cursor, keys[5] + '\0');
    }
    cur = r.cursor;
    if (!cur) {
      EXPECT_TRUE(r.complete);
    }
  }
  EXPECT_EQ(reclaimed, 10u);
  EXPECT_EQ(passes, 4);  // 3 + 3 + 3 + 1, and the last one ends the range

  // A limit reached exactly at the last record still gives a cursor; the pass
  // from it is complete at once with nothing counted.
  c.cursor.reset();
  c.limit = 10;
  // A page size of 0 must still let the pass move through the rows.
  c.page = 0;
  auto all = sweep::sweep(store, c, now);
  EXPECT_EQ(all.already_reclaimed, 10u);
  ASSERT_TRUE(all.cursor);
  c.cursor = all.cursor;
  auto rest = sweep::sweep(store, c, now);
  sweep::SweepReport want;
  want.complete = true;
  EXPECT_EQ(rest, want);
  c.cursor.reset();
  // A limit of 0 still examines one row, so a caller that follows the cursors gets ahead.
  c.limit = 0;
  auto one = sweep::sweep(store, c, now);
  EXPECT_EQ(one.scanned, 1u);
  EXPECT_EQ(*one.cursor, keys[0] + '\0');
}

TEST_F(Sweep, UndecodableRowsAreCountedLeftInPlaceAndSkipTheLimitTest) {
  // The explicit length is needed because the key holds 00 bytes, at which a plain C string would
  // end.
  const std::string short_key = std::string("dl\0\0short", 8);
  Id bad{};
  bad[0] = 0x01;
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(short_key, "{}");
    // The key is well formed, but the record lacks the other fields and does not decode.
    tx.set(record_key(bad), "{\"tenant\":\"t1\"}");
  });
  ServiceLink l = ended(0);
  l.expires_ms = now + kHour;
  Id good{};
  good[0] = 0x02;
  create_link(db, good, l);
  sweep::SweepConfig c = config(true);
  // Three rows are scanned in spite of a limit of 1, because a row that does not decode does not
  // end the pass.
  c.limit = 1;
  auto r = sweep::sweep(store, c, now);
  EXPECT_EQ(r.undecodable, 2u);
  EXPECT_EQ(r.live, 1u);
  EXPECT_EQ(r.scanned, 3u);
  EXPECT_TRUE(get_raw(short_key));
  EXPECT_TRUE(get_raw(record_key(bad)));
}

TEST_F(Sweep, RetirementClearsTheLinksRowsEvenWhenItsRecordIsGone) {
  ServiceLink l = ended(100 * kHour);
  // Stamped 50 hours ago, so the one hour retention used below is long over.
  l.reclaimed_ms = now - 50 * kHour;
  const Id id = links::Token("retired-token-0001").hash();
  const Id neighbour = links::Token("neighbour-token-01").hash();
  // A live link of another id, whose record, index row and audit row must all survive the deletion
  // next to it.
  ServiceLink n = ended(0);
  n.expires_ms = now + kHour;
  create_link(db, id, l);
  create_link(db, neighbour, n);
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(audit_key(l, id, 1, 0), audit_json(1, "p", "u", "ok", 1));
    tx.set(audit_key(l, id, 2, 0), audit_json(2, "p", "u", "ok", 1));
    tx.set(audit_key(n, neighbour, 1, 0), audit_json(1, "p", "u", "ok", 1));
  });
  auto r = sweep::sweep(store, config(true, 3600, 3600), now);
  EXPECT_EQ(r.deleted, 1u);
  EXPECT_FALSE(get_raw(record_key(id)));
  EXPECT_FALSE(get_raw(index_key(l, id)));
  EXPECT_TRUE(keys_between(db, audit_prefix(l, id), audit_prefix(l, id) + '\xff').empty());
  EXPECT_TRUE(get_raw(record_key(neighbour)));
  EXPECT_TRUE(get_raw(index_key(n, neighbour)));
  EXPECT_EQ(keys_between(db, audit_prefix(n, neighbour), audit_prefix(n, neighbour) + '\xff').size(), 1u);

  // Retired by someone else after the page read: the rows the page's record
  // names still go.
  const Id late = links::Token("late-token-000001").hash();
  create_link(db, late, l);
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(audit_key(l, late, 1, 0), audit_json(1, "p", "u", "ok", 1));
    tx.clear(record_key(late));
  });
  // The index and audit keys are built from fields of the link, so the caller hands in the record
  // it read earlier; the row itself can no longer supply them.
  sweep::delete_one(store, late, *LinkRecord::decode(l.json()));
  EXPECT_FALSE(get_raw(index_key(l, late)));
  EXPECT_TRUE(keys_between(db, audit_prefix(l, late), audit_prefix(l, late) + '\xff').empty());
}

TEST_F(Sweep, ReclaimOneOutcomes) {
  const std::string body(3000, 'r');
  auto [id, l] = link_to(body, ended(2 * kHour));
  // A member this code does not know. It must survive the rewrite of the record that adds the
  // stamp.
  l.extra = R"(,"future":[1,2])";
  put_raw(record_key(id), l.json());
  Id none{};
  EXPECT_EQ(sweep::reclaim_one(store, none, config(true), now), sweep::ReclaimOutcome(sweep::Vanished{}));
  EXPECT_EQ(sweep::reclaim_one(store, none, config(false), now), sweep::ReclaimOutcome(sweep::Vanished{}));
  // Not yet due by the record as read again (a grace longer than it has been).
  EXPECT_EQ(sweep::reclaim_one(store, id, config(true, 3 * 3600), now), sweep::ReclaimOutcome(sweep::NotDue{}));
  // Changes nothing, which is why the applied call after it still finds the reference to release.
  EXPECT_EQ(sweep::reclaim_one(store, id, config(false), now),
            sweep::ReclaimOutcome(sweep::WouldRelease{body.size(), sweep::Freed::LastReference}));
  EXPECT_EQ(sweep::reclaim_one(store, id, config(true), now),
            sweep::ReclaimOutcome(sweep::Released{body.size(), sweep::Freed::LastReference}));
  const std::string stamped = *get_raw(record_key(id));
  EXPECT_TRUE(stamped.ends_with(",\"future\":[1,2]}")) << stamped;
  // Calling again after a release is harmless to the count: the stamp is found and no reference is
  // given up.
  EXPECT_EQ(sweep::reclaim_one(store, id, config(true), now), sweep::ReclaimOutcome(sweep::AlreadyReclaimed{}));
  EXPECT_EQ(sweep::reclaim_one(store, id, config(false), now), sweep::ReclaimOutcome(sweep::AlreadyReclaimed{}));
  // A dry run that meets a record that no longer decodes reports it.
  put_raw(record_key(id), "{}");
  EXPECT_THROW(sweep::reclaim_one(store, id, config(false), now), links::LinkError);
  // An applied call on the same undecodable record does not throw but answers Vanished.
  EXPECT_EQ(sweep::reclaim_one(store, id, config(true), now), sweep::ReclaimOutcome(sweep::Vanished{}));
}

TEST_F(Sweep, FailedRecordsCountAsErrorsAndThePassGoesOn) {
  // A tenant holding a 00 byte cannot name its rows: retiring it fails.
  ServiceLink l = ended(100 * kHour);
  l.tenant = std::string("t\0x", 3);
  l.reclaimed_ms = now - 50 * kHour;
  Id a{};
  a[0] = 1;
  create_link(db, a, ServiceLink{});  // index row under a plain tenant
  // The record is written over the plain one directly, keeping the index row made before it,
  // because index keys cannot be built from this tenant.
  put_raw(record_key(a), l.json());
  // A count row too short to be a count: the release refuses it.
  ServiceLink m = ended(2 * kHour);
  const BlobId sha = BlobId::for_bytes("short count");
  m.blob_sha_hex = sha.hex();
  put_raw(Keyspace::blob(sha.bytes()), "\x01");
  Id b{};
  // The ids 1, 2 and 3 put the live link after both failing ones, so counting it shows that the
  // pass went on.
  b[0] = 2;
  create_link(db, b, m);
  ServiceLink live = ended(0);
  live.expires_ms = now + kHour;
  Id c{};
  c[0] = 3;
  create_link(db, c, live);
  auto r = sweep::sweep(store, config(true, 3600, 3600), now);
  EXPECT_EQ(r.errors, 2u);
  EXPECT_EQ(r.live, 1u);
  EXPECT_TRUE(r.complete);
  // A refused release must not leave the stamp behind, or later passes would take the reference as
  // released.
  EXPECT_FALSE(record(b)->reclaimed_ms);
  EXPECT_EQ(*get_raw(Keyspace::blob(sha.bytes())), "\x01");
}

}  // namespace
