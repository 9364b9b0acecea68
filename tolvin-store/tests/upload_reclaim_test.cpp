// Reclaiming staged uploads against an embedded cell and a real S3 server.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "store/cell_util.hpp"
#include "store/store_cell.hpp"
#include "store/blob_backings.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Cases/Reclaim*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("*/ReclaimRetries.GiveBackExactlyOnce/*");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using upload::AlreadyReclaimed;
using upload::Gone;
using upload::NotDue;
using upload::Reclaimed;
using upload::ReclaimOutcome;
using upload::Retired;
using upload::SweepOptions;
using upload::WouldReclaim;

// Serves both as a clock reading later than any threshold and as the value an overflowing
// threshold is held at.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// Times here are in milliseconds, while SweepOptions takes seconds. The thresholds are whole
// seconds, so the division in options() loses nothing.
constexpr int64_t kCreated = 1'700'000'000'000;
constexpr int64_t kUnrefMs = 3'600'000;
constexpr int64_t kRefMs = 7'200'000;
constexpr int64_t kRetentionMs = 600'000;
// The counters start away from zero, so a test sees the exact amount given back and not merely a
// counter that has reached zero.
constexpr int64_t kQuotaBase = 50'000;
constexpr int64_t kStagedBase = 7'000;

SweepOptions options(bool dry_run) {
  SweepOptions o;
  o.unreferenced_secs = kUnrefMs / 1000;
  o.referenced_secs = kRefMs / 1000;
  o.retention_secs = kRetentionMs / 1000;
  o.dry_run = dry_run;
  return o;
}

// Builds the row key by hand, so the tests do not depend on the code under test for its layout.
// The time is written high byte first, which makes rows with non-negative times sort by time. The
// s suffix on the literal keeps its trailing zero byte.
std::string due_key(int64_t t, const std::string& tenant, const std::string& account, const std::string& id) {
  std::string k = "uplgc\0"s;
  for (int i = 7; i >= 0; --i) k += static_cast<char>((static_cast<uint64_t>(t) >> (8 * i)) & 0xFF);
  return k + '\0' + tenant + '\0' + account + '\0' + id;
}

enum class Body { Object, Inline };

// What stage() wrote, kept in memory. The record stays as it was staged, so that stamped() can
// derive the row expected after a reclaim.
struct Upload {
  UploadRecord record;
  std::string due_key;
  BlobId sha{BlobId::Bytes{}};
  std::string body;
};

using Rows = std::map<std::string, std::string>;

// Keys that were removed, added or given another value. The first loop finds the removed and
// altered ones, the second the added ones. A removal and an alteration look the same in the
// result, so tests that care check the row itself too.
std::set<std::string> changed(const Rows& before, const Rows& after) {
  std::set<std::string> out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end() || it->second != v) out.insert(k);
  }
  for (const auto& [k, v] : after)
    if (!before.contains(k)) out.insert(k);
  return out;
}

class Reclaim : public testing::RawCell {
 protected:
  // Must be declared before store, whose initializer calls backing->store(); members are
  // initialized in the order of declaration.
  std::unique_ptr<blobtest::Backing> backing = blobtest::make_backing(blobtest::Kind::S3);
  Store store{db, backing->store()};

  int64_t quota() { return counter(Keyspace::quota("t", "ann")); }
  int64_t staged() { return counter(Keyspace::upload_staged("t", "ann")); }
  // Takes a copy of the whole ordinary key range, not just the rows a test expects to change, so
  // that a stray write anywhere shows up in changed().
  Rows rows() {
    Rows out;
    for (auto& [k, v] :
         fdb::read(db, [&](fdb::Transaction& tx) { return range_kv(tx, "", "\xFF", kNoLimit, false); }))
      out[k] = v;
    return out;
  }
  std::vector<BlobGcKey> markers() {
    std::vector<BlobGcKey> out;
    std::string begin = Keyspace::blob_gc_prefix();
    for (const auto& k : fdb::read(db, [&](fdb::Transaction& tx) {
           return range_keys(tx, begin, Keyspace::prefix_end(begin), false);
         })) {
      // Keys under the prefix that do not parse are left out, so an empty result means that no
      // readable marker exists.
      auto m = Keyspace::parse_blob_gc(k);
      if (m) out.push_back(*m);
    }
    return out;
  }
  // Asks the backing directly and not the Store under test, so the answer also holds when a test
  // runs with a different Store.
  bool object_there(const BlobId& sha) { return backing->read_behind(sha.object_key()).has_value(); }

  void SetUp() override {
    // Counters are 64-bit little-endian values, the form atomic_add works on.
    put_raw(Keyspace::quota("t", "ann"), fdb::le64(kQuotaBase));
    put_raw(Keyspace::upload_staged("t", "ann"), fdb::le64(kStagedBase));
  }

  // What the platform's service does when a client stages a body: the body,
  // one reference on it, the counters, the record and its due row.
  Upload stage(const std::string& id, Body where, uint64_t refs = 0, std::optional<int64_t> referenced = {},
               uint64_t other_holders = 0) {
    Upload u;
    // The id is part of the body, so uploads with different ids have different hashes and never
    // share an object by accident. For "u1" the body is 15 + 2 + 200 = 217 bytes.
    u.body = "staged body of " + id + std::string(200, 'x');
    u.sha = BlobId::for_bytes(u.body);
    if (where == Body::Object) {
      EXPECT_EQ(backing->store().put(u.body), u.sha);
    } else {
      put_raw(Keyspace::blob_data(u.sha.bytes()), u.body);
    }
    fdb::run(db, [&](fdb::Transaction& tx) {
      // The upload holds one reference itself. With other_holders = 2 the count starts at 3, and a
      // reclaim must leave 2.
      tx.atomic_add(Keyspace::blob(u.sha.bytes()), static_cast<int64_t>(1 + other_holders));
      tx.atomic_add(Keyspace::quota("t", "ann"), static_cast<int64_t>(u.body.size()));
      // Only an upload that no email refers to counts as staged, so a reclaim must take these
      // bytes off under the same condition.
      if (refs == 0) tx.atomic_add(Keyspace::upload_staged("t", "ann"), static_cast<int64_t>(u.body.size()));
    });
    u.record.tenant = "t";
    u.record.account = "ann";
    u.record.id = id;
    u.record.blob_sha_hex = u.sha.hex();
    u.record.size = u.body.size();
    u.record.content_type = "message/rfc822";
    u.record.created_ms = kCreated;
    u.record.refs = refs;
    u.record.referenced_ms = referenced;
    put_raw(Keyspace::upload("t", "ann", id), u.record.encode());
    // The service's own choice of time for the row.
    u.due_key = due_key(kCreated - 5, "t", "ann", id);
    // The row's time is 5 ms before created_ms, so a key worked out from the record would miss it.
    // This is why run() passes on the key kept in the Upload.
    put_raw(u.due_key, "");
    return u;
  }

  // Without s the fixture's own store is used; tests that need a failing object store or faulty
  // commits pass theirs, opened on the same cell.
  ReclaimOutcome run(const Upload& u, bool dry_run, int64_t now, const Store* s = nullptr) {
    return upload::reclaim_one(s ? *s : store, "t", "ann", u.record.id, u.due_key, options(dry_run), now);
  }
  std::optional<UploadRecord> record_of(const Upload& u) {
    auto v = get_raw(Keyspace::upload("t", "ann", u.record.id));
    if (!v) return std::nullopt;
    return UploadRecord::decode(*v);
  }
  // The record expected after a reclaim: the staged one with nothing but reclaimed_ms set.
  // Comparing whole records shows that no other field was touched.
  UploadRecord stamped(const Upload& u, int64_t now) {
    UploadRecord r = u.record;
    r.reclaimed_ms = now;
    return r;
  }
};

// ---- when an upload is due

struct DueCase {
  const char* name;
  uint64_t refs;
  std::optional<int64_t> referenced;
  int64_t now;
  bool due;
  // Only HugeThreshold sets this; the other cases keep the normal hour.
  int64_t unreferenced_secs = kUnrefMs / 1000;
};

class ReclaimDue : public Reclaim, public ::testing::WithParamInterface<DueCase> {};

TEST_P(ReclaimDue, DryAndRealRunAgree) {
  const DueCase c = GetParam();
  // An inline body lives in the cell, so comparing rows() covers the body as well as the record
  // and the counters.
  Upload u = stage("u1", Body::Inline, c.refs, c.referenced);
  SweepOptions dry = options(true);
  dry.unreferenced_secs = c.unreferenced_secs;
  SweepOptions real = dry;
  real.dry_run = false;

  // The dry run has to come first: it must leave the rows alone, so the real run then judges
  // exactly the same state.
  const Rows before = rows();
  ReclaimOutcome d = upload::reclaim_one(store, "t", "ann", "u1", u.due_key, dry, c.now);
  EXPECT_EQ(rows(), before);
  ReclaimOutcome r = upload::reclaim_one(store, "t", "ann", "u1", u.due_key, real, c.now);
  if (c.due) {
    ASSERT_TRUE(std::holds_alternative<WouldReclaim>(d));
    ASSERT_TRUE(std::holds_alternative<Reclaimed>(r));
    EXPECT_EQ(record_of(u), stamped(u, c.now));
  } else {
    EXPECT_TRUE(std::holds_alternative<NotDue>(d));
    EXPECT_TRUE(std::holds_alternative<NotDue>(r));
    EXPECT_EQ(rows(), before);
  }
}

// With no emails the upload is due at created_ms + 3,600,000 and referenced_ms is ignored. With
// emails it is due 7,200,000 after referenced_ms, or after created_ms if that is not set. The
// limit itself counts as due, one millisecond less does not. In HugeThreshold, kMax / 100 seconds
// is about ten times kMax in milliseconds; a wrapped product could make the upload due.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReclaimDue,
    ::testing::Values(
        DueCase{"NoEmailsAtDue", 0, std::nullopt, kCreated + kUnrefMs, true},
        DueCase{"NoEmailsOneMsBefore", 0, std::nullopt, kCreated + kUnrefMs - 1, false},
        DueCase{"NoEmailsIgnoresReferencedTime", 0, kCreated + kRefMs, kCreated + kUnrefMs, true},
        DueCase{"EmailsWithoutTimeAtDue", 2, std::nullopt, kCreated + kRefMs, true},
        DueCase{"EmailsWithoutTimeOneMsBefore", 2, std::nullopt, kCreated + kRefMs - 1, false},
        DueCase{"EmailsAtDue", 1, kCreated + 50, kCreated + 50 + kRefMs, true},
        DueCase{"EmailsOneMsBefore", 1, kCreated + 50, kCreated + 49 + kRefMs, false},
        // seconds × 1000 overflows: held at the largest value, never due in practice.
        DueCase{"HugeThreshold", 0, std::nullopt, kMax - 1, false, kMax / 100}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what a real run gives back

struct GiveBackCase {
  const char* name;
  Body where;
  // References on the same body besides the upload's own; 0 means the reclaim drops the last one.
  uint64_t other_holders;
  // Above zero, the body was not counted as staged, so the staged counter must not move.
  uint64_t refs;
  uint64_t grace;
};

class ReclaimGivesBack : public Reclaim, public ::testing::WithParamInterface<GiveBackCase> {};

TEST_P(ReclaimGivesBack, ReferenceQuotaAndStagedBytes) {
  const GiveBackCase c = GetParam();
  // Set on the store before the run, because the release decides by it whether to delete at once
  // or leave a marker.
  store.blob_gc_grace_secs = c.grace;
  Upload u = stage("u1", c.where, c.refs, c.refs ? std::optional<int64_t>(kCreated) : std::nullopt,
                   c.other_holders);
  // A second upload in the same account, which must come through untouched.
  Upload neighbour = stage("u2", Body::Object);
  // One millisecond past the longer threshold, so the upload is due whether or not the case has
  // emails.
  const int64_t now = kCreated + kRefMs + 1;
  const int64_t quota_before = quota(), staged_before = staged();
  // The metric is shared by everything in the process, so only its difference across the run says
  // anything.
  const uint64_t deferred_before = metrics::BLOB_GC_DEFERRED.load();
  const Rows before = rows();
  // A marker's due time follows the store's own clock, not the now passed to run(). Readings taken
  // before and after the call give the range it must lie in.
  const uint64_t due_low = store.blob_gc_eligible_at();

  ReclaimOutcome out = run(u, false, now);

  const uint64_t due_high = store.blob_gc_eligible_at();
  const bool last = c.other_holders == 0;
  const bool object = c.where == Body::Object;
  ASSERT_TRUE(std::holds_alternative<Reclaimed>(out));
  const auto& rec = std::get<Reclaimed>(out);
  EXPECT_EQ(rec.bytes, u.body.size());
  EXPECT_EQ(rec.release.freed, last);
  // Reported only when the body was really freed: for SharedInline it is false although the body
  // is inline.
  EXPECT_EQ(rec.release.was_inline, last && !object);
  EXPECT_EQ(rec.release.sha, u.sha);

  EXPECT_EQ(quota(), quota_before - static_cast<int64_t>(u.body.size()));
  EXPECT_EQ(staged(), staged_before - (c.refs == 0 ? static_cast<int64_t>(u.body.size()) : 0));
  EXPECT_EQ(record_of(u), stamped(u, now));
  // The due row outlives the reclaim; a later run needs it to retire the record once the retention
  // is over.
  EXPECT_TRUE(get_raw(u.due_key).has_value());

  // The complete set of rows that may differ. It is compared for equality below, so both a missing
  // write and an extra one fail the test.
  std::set<std::string> want_changed = {Keyspace::quota("t", "ann"), Keyspace::upload("t", "ann", "u1"),
                                        Keyspace::blob(u.sha.bytes())};
  if (c.refs == 0) want_changed.insert(Keyspace::upload_staged("t", "ann"));
  // An inline body goes in the same run even when a grace is set; the grace only delays the
  // deletion of objects.
  if (last && !object) want_changed.insert(Keyspace::blob_data(u.sha.bytes()));
  // Without a grace the object is already gone when the run returns, and no marker is left behind.
  const bool deferred = last && object && c.grace > 0;
  auto marks = markers();
  if (deferred) {
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(marks[0].sha, u.sha.bytes());
    EXPECT_GE(marks[0].due, due_low);
    EXPECT_LE(marks[0].due, due_high);
    want_changed.insert(Keyspace::blob_gc(marks[0].due, u.sha.bytes()));
  } else {
    EXPECT_TRUE(marks.empty());
  }
  EXPECT_EQ(changed(before, rows()), want_changed);

  if (last) {
    // The count row is removed at zero, not left there holding 0.
    EXPECT_FALSE(get_raw(Keyspace::blob(u.sha.bytes())).has_value());
  } else {
    EXPECT_EQ(counter(Keyspace::blob(u.sha.bytes())), static_cast<int64_t>(c.other_holders));
  }
  // The object goes at once only when this was its last reference and no grace applies.
  if (object) {
    EXPECT_EQ(object_there(u.sha), !(last && c.grace == 0));
  }
  // Shows that object_there can answer false, which gives the checks that expect true their
  // meaning.
  EXPECT_FALSE(object_there(BlobId::for_bytes("never stored")));
  EXPECT_TRUE(object_there(neighbour.sha));
  EXPECT_EQ(metrics::BLOB_GC_DEFERRED.load() - deferred_before, deferred ? 1u : 0u);
}

// The cases cross the place of the body, the last or a shared reference, and grace or none.
// SharedObjectWithGrace goes from 3 references to 2, so its grace has no effect and no marker
// appears.
INSTANTIATE_TEST_SUITE_P(Cases, ReclaimGivesBack,
                         ::testing::Values(GiveBackCase{"LastObjectReference", Body::Object, 0, 0, 0},
                                           GiveBackCase{"LastObjectReferenceWithEmails", Body::Object, 0, 2, 0},
                                           GiveBackCase{"SharedObject", Body::Object, 1, 0, 0},
                                           GiveBackCase{"SharedObjectWithGrace", Body::Object, 2, 0, 60},
                                           GiveBackCase{"LastObjectReferenceWithGrace", Body::Object, 0, 0, 3600},
                                           GiveBackCase{"LastInlineReference", Body::Inline, 0, 0, 0},
                                           GiveBackCase{"LastInlineReferenceWithGrace", Body::Inline, 0, 1, 3600},
                                           GiveBackCase{"SharedInline", Body::Inline, 1, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reclaim, SecondRunFindsItAlreadyReclaimed) {
  Upload u = stage("u1", Body::Object);
  const int64_t now = kCreated + kUnrefMs;
  ASSERT_TRUE(std::holds_alternative<Reclaimed>(run(u, false, now)));
  ASSERT_FALSE(object_there(u.sha));
  const Rows before = rows();
  // The last time is one millisecond before the retention ends; from the next one on, the run
  // would retire the record instead.
  for (int64_t later : {now, now + 1, now + kRetentionMs - 1}) {
    EXPECT_TRUE(std::holds_alternative<AlreadyReclaimed>(run(u, true, later))) << later;
    EXPECT_TRUE(std::holds_alternative<AlreadyReclaimed>(run(u, false, later))) << later;
  }
  EXPECT_EQ(rows(), before);
}

TEST_F(Reclaim, SecondRunDoesNotReleaseASharedBodyAgain) {
  // Two other holders make the count 3. The first run takes it to 2, and a second release would
  // show as 1.
  Upload u = stage("u1", Body::Object, 0, std::nullopt, 2);
  const int64_t now = kCreated + kUnrefMs;
  ASSERT_TRUE(std::holds_alternative<Reclaimed>(run(u, false, now)));
  EXPECT_EQ(counter(Keyspace::blob(u.sha.bytes())), 2);
  EXPECT_TRUE(std::holds_alternative<AlreadyReclaimed>(run(u, false, now + 1)));
  EXPECT_EQ(counter(Keyspace::blob(u.sha.bytes())), 2);
  // Staging added the body's bytes and the one reclaim took them off again, so both counters are
  // back at their base values.
  EXPECT_EQ(quota(), kQuotaBase);
  EXPECT_EQ(staged(), kStagedBase);
  EXPECT_TRUE(object_there(u.sha));
}

// ---- retirement

struct RetireCase {
  const char* name;
  // Counted from the moment of the reclaim, not from the creation of the upload.
  int64_t after_reclaim;
  bool retired;
};

class ReclaimRetire : public Reclaim, public ::testing::WithParamInterface<RetireCase> {};

TEST_P(ReclaimRetire, AfterTheRetentionRecordAndDueRowGo) {
  const RetireCase c = GetParam();
  Upload u = stage("u1", Body::Object);
  Upload other = stage("u2", Body::Object);
  const int64_t reclaimed_at = kCreated + kUnrefMs;
  ASSERT_TRUE(std::holds_alternative<Reclaimed>(run(u, false, reclaimed_at)));
  const Rows before = rows();
  const int64_t now = reclaimed_at + c.after_reclaim;

  ReclaimOutcome d = run(u, true, now);
  EXPECT_EQ(rows(), before);
  ReclaimOutcome r = run(u, false, now);
  if (c.retired) {
    // The dry run gives the same answer as the real one, though the snapshot comparison above
    // shows that it removed nothing.
    EXPECT_TRUE(std::holds_alternative<Retired>(d));
    EXPECT_TRUE(std::holds_alternative<Retired>(r));
    EXPECT_EQ(changed(before, rows()), (std::set<std::string>{Keyspace::upload("t", "ann", "u1"), u.due_key}));
    // changed() cannot tell a removed row from an altered one, so the removal is checked here.
    EXPECT_FALSE(get_raw(u.due_key).has_value());
    // With the record retired, one more run finds nothing to work on.
    EXPECT_TRUE(std::holds_alternative<Gone>(run(u, false, now)));
  } else {
    EXPECT_TRUE(std::holds_alternative<AlreadyReclaimed>(d));
    EXPECT_TRUE(std::holds_alternative<AlreadyReclaimed>(r));
    EXPECT_EQ(rows(), before);
  }
  EXPECT_TRUE(get_raw(other.due_key).has_value());
  EXPECT_TRUE(object_there(other.sha));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReclaimRetire,
                         ::testing::Values(RetireCase{"AtTheEnd", kRetentionMs, true},
                                           RetireCase{"OneMsBefore", kRetentionMs - 1, false},
                                           RetireCase{"LongAfter", 100 * kRetentionMs, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- records that are not there or do not decode

TEST_F(Reclaim, MissingRecordClearsExactlyItsDueRowInARealRun) {
  Upload u = stage("u1", Body::Object);
  Upload other = stage("u2", Body::Object);
  // Leaves a due row that points to no record. The body and its count stay in place.
  clear_raw(Keyspace::upload("t", "ann", "u1"));
  const Rows before = rows();
  // At kMax every threshold has passed, so the answer comes from the missing record and not from
  // the time.
  EXPECT_TRUE(std::holds_alternative<Gone>(run(u, true, kMax)));
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(std::holds_alternative<Gone>(run(u, false, kMax)));
  // Only the due row goes. The body's count is not in the set, so nothing was released.
  EXPECT_EQ(changed(before, rows()), std::set<std::string>{u.due_key});
  EXPECT_TRUE(get_raw(other.due_key).has_value());
  EXPECT_TRUE(object_there(u.sha));
}

struct UndecodableCase {
  const char* name;
  // The first match of this text in the encoded record is replaced by to, which leaves the rest of
  // the record as it was.
  std::string from;
  std::string to;
};

class ReclaimUndecodable : public Reclaim, public ::testing::WithParamInterface<UndecodableCase> {};

TEST_P(ReclaimUndecodable, IsLeftInPlaceAndReportedGone) {
  const UndecodableCase c = GetParam();
  Upload u = stage("u1", Body::Object);
  std::string json = u.record.encode();
  const size_t at = json.find(c.from);
  // If the encoding ever changes and the text is no longer found, the test stops here instead of
  // passing on an undamaged record.
  ASSERT_NE(at, std::string::npos);
  json.replace(at, c.from.size(), c.to);
  put_raw(Keyspace::upload("t", "ann", "u1"), json);
  const Rows before = rows();
  EXPECT_TRUE(std::holds_alternative<Gone>(run(u, true, kMax)));
  EXPECT_TRUE(std::holds_alternative<Gone>(run(u, false, kMax)));
  // The outcome is the same as for a missing record, but here the due row stays too, even in a
  // real run.
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(object_there(u.sha));
}

// Each edit spoils one thing: a size of 217 becomes -217, and TenantTwice repeats a key with the
// same value, so the repetition alone has to be refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReclaimUndecodable,
    ::testing::Values(UndecodableCase{"NegativeSize", "\"size\":", "\"size\":-"},
                      UndecodableCase{"FractionalRefs", "\"refs\":0", "\"refs\":2.5"},
                      UndecodableCase{"CreatedAsText", "\"created_ms\":1700000000000", "\"created_ms\":\"1700000000000\""},
                      UndecodableCase{"TenantTwice", "{\"tenant\":", "{\"tenant\":\"t\",\"tenant\":"},
                      UndecodableCase{"ReclaimedAsText", "\"reclaimed_ms\":null", "\"reclaimed_ms\":\"now\""},
                      UndecodableCase{"NotJson", "{", "<"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- dry runs

struct DryCase {
  const char* name;
  std::optional<int64_t> count;  // the body's count row, nullopt: no row
  // Whether the dry run should say that a real run would drop the last reference.
  bool drops_last;
};

class ReclaimDryRun : public Reclaim, public ::testing::WithParamInterface<DryCase> {};

TEST_P(ReclaimDryRun, ForecastsFromTheCountAndWritesNothing) {
  const DryCase c = GetParam();
  Upload u = stage("u1", Body::Object);
  // Replaces the count of 1 that stage() wrote.
  if (c.count) put_raw(Keyspace::blob(u.sha.bytes()), fdb::le64(*c.count));
  else clear_raw(Keyspace::blob(u.sha.bytes()));
  const Rows before = rows();
  ReclaimOutcome out = run(u, true, kCreated + kUnrefMs);
  ASSERT_TRUE(std::holds_alternative<WouldReclaim>(out));
  // A count of 0 or 1, or no count row, forecasts the last reference; from 2 on another holder
  // would remain.
  EXPECT_EQ(std::get<WouldReclaim>(out).drops_last, c.drops_last);
  EXPECT_EQ(std::get<WouldReclaim>(out).bytes, u.body.size());
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(object_there(u.sha));
  // A missing count row reads as 0, the same as a stored zero.
  EXPECT_EQ(store.blob_refcount(u.sha), static_cast<uint64_t>(c.count.value_or(0)));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReclaimDryRun,
                         ::testing::Values(DryCase{"NoCountRow", std::nullopt, true}, DryCase{"Zero", 0, true},
                                           DryCase{"One", 1, true}, DryCase{"Two", 2, false},
                                           DryCase{"Many", 1000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reclaim, RefcountReadsTheFirstEightBytes) {
  const BlobId sha = BlobId::for_bytes("counted");
  EXPECT_EQ(store.blob_refcount(sha), 0u);
  // The value is 16 bytes long, and only the leading eight make up the count.
  put_raw(Keyspace::blob(sha.bytes()), fdb::le64(3) + "trailing");
  EXPECT_EQ(store.blob_refcount(sha), 3u);
}

// ---- a record whose body address does not decode

TEST_F(Reclaim, UndecodableAddressGivesBackBytesButReleasesNothing) {
  Upload u = stage("u1", Body::Object);
  // Changed in u.record itself, so that stamped() later expects the same unreadable address.
  u.record.blob_sha_hex = "not-a-sha";
  put_raw(Keyspace::upload("t", "ann", "u1"), u.record.encode());
  const int64_t now = kCreated + kUnrefMs;
  const int64_t quota_before = quota(), staged_before = staged();
  const Rows before = rows();

  ReclaimOutcome d = run(u, true, now);
  ASSERT_TRUE(std::holds_alternative<WouldReclaim>(d));
  // No count can be looked up for such an address, so the forecast is the same as for a missing
  // count row. The real run below then frees nothing.
  EXPECT_TRUE(std::get<WouldReclaim>(d).drops_last);
  EXPECT_EQ(rows(), before);

  ReclaimOutcome r = run(u, false, now);
  ASSERT_TRUE(std::holds_alternative<Reclaimed>(r));
  const auto& rec = std::get<Reclaimed>(r);
  EXPECT_FALSE(rec.release.freed);
  EXPECT_FALSE(rec.release.was_inline);
  EXPECT_EQ(rec.release.sha, BlobId(BlobId::Bytes{}));
  EXPECT_EQ(rec.bytes, u.body.size());
  EXPECT_EQ(quota(), quota_before - static_cast<int64_t>(u.body.size()));
  EXPECT_EQ(staged(), staged_before - static_cast<int64_t>(u.body.size()));
  EXPECT_EQ(record_of(u), stamped(u, now));
  // The body's count row is not in the set: its bytes are given back to the account, but the
  // reference stays.
  EXPECT_EQ(changed(before, rows()),
            (std::set<std::string>{Keyspace::quota("t", "ann"), Keyspace::upload_staged("t", "ann"),
                                   Keyspace::upload("t", "ann", "u1")}));
  EXPECT_TRUE(object_there(u.sha));
}

// ---- object store failures after the commit

TEST_F(Reclaim, RefusedDeleteIsLoggedAndTheOutcomeStands) {
  Upload u = stage("u1", Body::Object);
  // The same cell, but an object store that answers every request with an error.
  Store broken(db, backing->store_without_bucket());
  // Has to be in place before the run, or the warning would be missed.
  log::Capture cap;
  const int64_t now = kCreated + kUnrefMs;
  ReclaimOutcome out = run(u, false, now, &broken);
  ASSERT_TRUE(std::holds_alternative<Reclaimed>(out));
  // The reference was freed in the cell, which is what the outcome reports; the failed delete
  // afterwards does not turn it into an error.
  EXPECT_TRUE(std::get<Reclaimed>(out).release.freed);
  auto w = cap.with_message("blob object delete failed; orphan left for sweep");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].level, log::Level::Warn);
  EXPECT_EQ(w[0].target, "tolvin_store::store");
  // A hard check, because the next line dereferences the pointer.
  ASSERT_NE(w[0].value_of("error"), nullptr);
  EXPECT_TRUE(w[0].value_of("error")->starts_with("blob: ")) << *w[0].value_of("error");
  EXPECT_EQ(record_of(u), stamped(u, now));
  EXPECT_FALSE(get_raw(Keyspace::blob(u.sha.bytes())).has_value());
  // The object stays, and its marker lets the garbage sweep find it.
  EXPECT_TRUE(object_there(u.sha));
  auto marks = markers();
  // After a successful delete without a grace no marker remains, as ReclaimRetries shows; here it
  // stays because the object does.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0].sha, u.sha.bytes());
}

// ---- retried transactions

struct RetryCase {
  const char* name;
  // Handed to open_with_faults; its beginning also decides below which outcomes the test accepts.
  const char* faults;
};

class ReclaimRetries : public Reclaim, public ::testing::WithParamInterface<RetryCase> {};

// Whatever the commits report, each upload is given back exactly once, and
// without a grace its object goes at once: none is left, nor any marker.
TEST_P(ReclaimRetries, GiveBackExactlyOnce) {
  const RetryCase c = GetParam();
  std::vector<Upload> uploads;
  for (int i = 0; i < 6; ++i) uploads.push_back(stage("u" + std::to_string(i), Body::Object));
  const int64_t quota_before = quota(), staged_before = staged();
  int64_t bytes = 0;
  for (const auto& u : uploads) bytes += static_cast<int64_t>(u.body.size());

  // A second handle on the same cell. Only the runs go through it; staging and the checks use the
  // fixture's own handle, so faults cannot disturb them.
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", c.faults);
  Store s(faulty, backing->store());
  const int64_t now = kCreated + kUnrefMs;
  for (const auto& u : uploads) {
    ReclaimOutcome out = run(u, false, now, &s);
    const bool reclaimed = std::holds_alternative<Reclaimed>(out);
    // A commit that landed but was not reported makes the next attempt find
    // the stamped record; a refused commit never does.
    const bool may_find_stamp = !std::string(c.faults).starts_with("not_committed");
    EXPECT_TRUE(reclaimed || (may_find_stamp && std::holds_alternative<AlreadyReclaimed>(out))) << u.record.id;
    // Holds for either outcome: whichever attempt landed, it wrote this same now.
    EXPECT_EQ(record_of(u), stamped(u, now));
    EXPECT_FALSE(get_raw(Keyspace::blob(u.sha.bytes())).has_value());
  }
  // The six bodies are 217 bytes each, 1,302 in all. An upload given back twice would leave the
  // counter 217 too low, a skipped one 217 too high.
  EXPECT_EQ(quota(), quota_before - bytes);
  EXPECT_EQ(staged(), staged_before - bytes);
  EXPECT_TRUE(markers().empty());
  for (const auto& u : uploads) EXPECT_FALSE(object_there(u.sha)) << u.record.id;
}

// A conflict means that nothing was written, so a retry starts from the old state. An unknown
// result leaves open whether the commit landed, so the retry must recognise its own earlier work
// by the stamp.
INSTANTIATE_TEST_SUITE_P(Cases, ReclaimRetries,
                         ::testing::Values(RetryCase{"Conflicts", "not_committed:0.5"},
                                           RetryCase{"UnknownResults", "commit_unknown_result:0.5"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvin::store
