// The link queries against an embedded cell holding rows as the service
// writes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "links/commit_hook.hpp"
#include "links/link_rows.hpp"
#include "temp_dir.hpp"
#include "tolvin/links/ops.hpp"
#include "runs.hpp"

// Paging reads and retried reclamations: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("LinkQueries.*");

namespace {

using namespace tolvin;
using links::LinkState;
namespace ops = links::ops;
using namespace links::testing;

// One day in milliseconds: 24 * 60 * 60 * 1000.
constexpr int64_t kDay = 86'400'000;

// GoogleTest builds a new fixture for each test, so each starts with its own temporary directory
// and database. The order of the members matters: the database lives in the directory, the store
// uses the database and the handle uses the store, and destruction runs in reverse.
class LinkQueries : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  fdb::Database db = fdb::Database::open_embedded(dir.path() + "/cell");
  store::Store st{db};
  links::Links handle{st};
  int64_t now = links::now_ms();

  // A live link of the sender, created `age` ms ago; returns its id.
  Id link(int n, ServiceLink l = {}) {
    const Id id = links::Token(token_for(n)).hash();
    create_link(db, id, l);
    return id;
  }
  // Expiry is always a day after the fixture's now, so even a link created at time 5 is live; the
  // creation time only drives ordering.
  ServiceLink live(int64_t created) const {
    ServiceLink l;
    l.created_ms = created;
    l.expires_ms = now + kDay;
    return l;
  }
  // Shows whether a range fits in one reply, so a test can prove that its data really forces
  // paging.
  bool one_reply_holds(const std::string& begin, const std::string& end) {
    fdb::RangeOptions o;
    o.mode = fdb::StreamingMode::WantAll;
    return !fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(begin, end, o).get(); }).more;
  }
  std::optional<links::LinkRecord> stored(const Id& id) {
    auto v = get(db, record_key(id));
    if (!v) return std::nullopt;
    return links::LinkRecord::decode(*v);
  }
};

// The junk record is valid JSON but lacks required members, so it must read the same as an absent
// one.
TEST_F(LinkQueries, ReadRecordAbsentUndecodableAndPresent) {
  const Id a = link(1, live(5));
  Id junk{};
  junk[0] = 7;
  fdb::run(db, [&](fdb::Transaction& tx) { tx.set(record_key(junk), "{\"tenant\":\"t1\"}"); });
  Id none{};
  EXPECT_EQ(ops::read_record(st, none), std::nullopt);
  EXPECT_EQ(ops::read_record(st, junk), std::nullopt);
  auto r = ops::read_record(st, a);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->created_ms, 5);
  auto v = ops::find_by_hash(st, a);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, a);
  EXPECT_EQ(v->state, LinkState::Live);
  EXPECT_EQ(ops::find_by_hash(st, none), std::nullopt);
}

TEST_F(LinkQueries, IndexHashesReadOnlyIndexRowsInCreationOrder) {
  const Id old_one = link(1, live(100));
  const Id newer = link(2, live(200));
  // Creation times are cast to unsigned for the index key, so -50 turns into a huge number and
  // sorts after 200, as the expected order shows.
  const Id negative = link(3, live(-50));
  // Audit rows whose service suffix ends in 00 and 32 bytes, the shape of an
  // index key: they must never pass for link ids.
  ServiceLink l = live(100);
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(audit_prefix(l, old_one) + '\0' + std::string(32, '\x5a'), audit_json(1, "p", "u", "ok", 1));
    tx.set(audit_key(l, old_one, 2, 1), audit_json(2, "p", "u", "ok", 1));
  });
  const auto ids = ops::index_hashes(st, "t1", "a@x.example", 100);
  EXPECT_EQ(ids, (std::vector<Id>{old_one, newer, negative}));
  EXPECT_EQ(ops::index_hashes(st, "t1", "a@x.example", 2), (std::vector<Id>{old_one, newer}));
  // A limit of 0 is raised to 1, hence one id and not none.
  EXPECT_EQ(ops::index_hashes(st, "t1", "a@x.example", 0), (std::vector<Id>{old_one}));
  EXPECT_TRUE(ops::index_hashes(st, "t1", "b@x.example", 10).empty());
}

// Nine valid ids share the bytes AB 12 and differ in the last byte; a tenth starts with AB 13 and
// must stay outside the range.
TEST_F(LinkQueries, PrefixLookupFindsAtMostTheLimitAndSkipsJunk) {
  const std::string p = "\xAB\x12";
  std::vector<Id> ids;
  for (int i = 0; i < 9; ++i) {
    Id id{};
    id[0] = 0xAB;
    id[1] = 0x12;
    id[31] = static_cast<uint8_t>(i);
    ServiceLink l = live(i);
    create_link(db, id, l);
    ids.push_back(id);
  }
  Id other{};
  other[0] = 0xAB;
  other[1] = 0x13;
  create_link(db, other, live(1));
  // A key under the prefix that is not 35 bytes, and an undecodable record.
  fdb::run(db, [&](fdb::Transaction& tx) {
    // The explicit length keeps the zero byte in the key; built from the literal alone, the string
    // would end at "dl".
    tx.set(std::string("dl\0", 3) + p, "{}");
    Id bad{};
    bad[0] = 0xAB;
    bad[1] = 0x12;
    // A third byte of 01 sorts this record after the nine valid ones, so the limit of 8 does not
    // reach it.
    bad[2] = 0x01;
    tx.set(record_key(bad), "not json");
  });
  auto eight = ops::find_by_hash_prefix(st, p, 8);
  // The short key sorts first and takes one of the 8 rows.
  EXPECT_EQ(eight.size(), 7u);
  for (const auto& v : eight) EXPECT_TRUE(std::find(ids.begin(), ids.end(), v.id) != ids.end());
  // Eleven rows are read here: the short key, nine valid records and the undecodable one, of which
  // nine survive.
  EXPECT_EQ(ops::find_by_hash_prefix(st, p, 100).size(), 9u);
  // A prefix of all 32 bytes is an exact lookup.
  std::string full(reinterpret_cast<const char*>(ids[4].data()), 32);
  auto one = ops::find_by_hash_prefix(st, full, 8);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].id, ids[4]);
  EXPECT_TRUE(ops::find_by_hash_prefix(st, "\xAB\x14", 8).empty());
}

TEST_F(LinkQueries, TenantListingBoundAndOrder) {
  for (int i = 0; i < 3; ++i) link(i, live(1000 + i));
  ServiceLink other = live(5000);
  other.tenant = "t2";
  link(10, other);
  // Three t1 links exist and the bound is 2. Which two come back depends on hash order, so only
  // the number is checked.
  auto two = ops::list_for_tenant(st, "t1", 2);
  EXPECT_EQ(two.views.size(), 2u);
  EXPECT_TRUE(two.cut_short);
  auto all = ops::list_for_tenant(st, "t1", 100);
  ASSERT_EQ(all.views.size(), 3u);
  EXPECT_FALSE(all.cut_short);
  EXPECT_EQ(all.views[0].record.created_ms, 1002);
  EXPECT_EQ(all.views[2].record.created_ms, 1000);
  // The scan stops as soon as the bound is met, without looking for a fourth match, so cut_short
  // is set although nothing is missing.
  auto exactly = ops::list_for_tenant(st, "t1", 3);
  EXPECT_EQ(exactly.views.size(), 3u);
  EXPECT_TRUE(exactly.cut_short);
  // The tenant is compared as a whole: "t" must not match "t1".
  EXPECT_TRUE(ops::list_for_tenant(st, "t", 10).views.empty());
}

TEST_F(LinkQueries, TenantListingWalksPastManyPagesOfOtherTenants) {
  fdb::run(db, [&](fdb::Transaction& tx) {
    for (int i = 0; i < 1200; ++i) {
      ServiceLink l = live(i);
      // Matches 7, 407 and 807, three records among 1200. A bound of 200 is never met, so the scan
      // has to run to the end of the range.
      l.tenant = i % 400 == 7 ? "t1" : "busy";
      const Id id = links::Token(token_for(i)).hash();
      tx.set(record_key(id), l.json());
    }
  });
  auto r = ops::list_for_tenant(st, "t1", 200);
  EXPECT_EQ(r.views.size(), 3u);
  EXPECT_FALSE(r.cut_short);
}

TEST_F(LinkQueries, AccountListingNewestIndexRowFirstAndSkipsGoneRecords) {
  const Id a = link(1, live(10));
  const Id b = link(2, live(20));
  const Id c = link(3, live(30));
  // Removes only the record; the index row of the middle link stays and has to be skipped.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(record_key(b)); });
  auto views = ops::list_for_account(st, "t1", "a@x.example", 100);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].id, c);
  EXPECT_EQ(views[1].id, a);
  EXPECT_EQ(ops::list_for_account(st, "t1", "a@x.example", 1).size(), 1u);
}

// The extra member is not one the code knows, so finding it afterwards shows that decoding and
// encoding carry it through. The times taken on both sides of the call bracket the stamp. A second
// revocation returns false and leaves the bytes identical.
TEST_F(LinkQueries, RevokeOnceKeepsUnknownMembersAndWritesNothingTwice) {
  ServiceLink l = live(10);
  l.extra = R"(,"region":"eu")";
  const Id id = link(1, l);
  const int64_t before = links::now_ms();
  EXPECT_TRUE(handle.revoke(id));
  const int64_t after = links::now_ms();
  const std::string bytes = *get(db, record_key(id));
  auto r = links::LinkRecord::decode(bytes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->revoked);
  ASSERT_TRUE(r->revoked_ms);
  EXPECT_GE(*r->revoked_ms, before);
  EXPECT_LE(*r->revoked_ms, after);
  EXPECT_NE(bytes.find(R"("region":"eu")"), std::string::npos) << bytes;
  EXPECT_FALSE(handle.revoke(id));
  EXPECT_EQ(*get(db, record_key(id)), bytes);
  Id none{};
  EXPECT_FALSE(handle.revoke(none));
  // Revoking an unknown id must not create a record.
  EXPECT_EQ(get(db, record_key(none)), std::nullopt);
  // The index row and the rest are left alone.
  EXPECT_TRUE(get(db, index_key(l, id)));
}

// Without conflict tracking the revocation would write back the 4 downloads it had read. Here its
// first commit fails, and the retry reads 5 and keeps it.
TEST_F(LinkQueries, ADownloadCountedDuringARevokeIsNotLost) {
  ServiceLink l = live(10);
  l.downloads = 4;
  const Id id = link(1, l);
  auto hook = std::make_shared<CommitHook>();
  // The service counts a download between the revocation's read and its commit.
  hook->before_commit = [&] {
    // Goes through the plain database, not the hooked one, so this commit does not call the hook
    // again.
    fdb::run(db, [&](fdb::Transaction& tx) {
      auto r = links::LinkRecord::decode(*tx.get(record_key(id)).get());
      r->downloads += 1;
      tx.set(record_key(id), r->encode());
    });
  };
  store::Store hooked_store(hooked(db, hook));
  links::Links h(hooked_store);
  EXPECT_TRUE(h.revoke(id));
  EXPECT_GE(hook->commits, 2);  // the first commit conflicted
  auto r = stored(id);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->revoked);
  EXPECT_EQ(r->downloads, 5u);
}

TEST_F(LinkQueries, AuditRowsInKeyOrderUndecodableSkipped) {
  ServiceLink l = live(10);
  const Id id = link(1, l);
  const Id other = link(2, l);
  fdb::run(db, [&](fdb::Transaction& tx) {
    // Written out of time order on purpose: the result must follow the keys, 100 before 300. The
    // row at 200 lacks members and is dropped, and the one at 150 belongs to another link.
    tx.set(audit_key(l, id, 300, 0), audit_json(300, "p3", "u", "ok", 3));
    tx.set(audit_key(l, id, 100, 0), audit_json(100, "p1", "u", "ok", 1));
    tx.set(audit_key(l, id, 200, 0), "{\"at_ms\":200}");
    tx.set(audit_key(l, other, 150, 0), audit_json(150, "px", "u", "ok", 9));
  });
  auto rows = handle.audit("t1", "a@x.example", id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].peer, "p1");
  EXPECT_EQ(rows[1].peer, "p3");
  EXPECT_TRUE(handle.audit("t1", "b@x.example", id).empty());
}

TEST_F(LinkQueries, AuditStopsAtTenThousandRows) {
  ServiceLink l = live(10);
  const Id id = link(1, l);
  // Three batches of 3400 make 10'200 rows, 200 above the limit. The rows kept are the earliest, 0
  // to 9'999.
  for (int part = 0; part < 3; ++part)
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (int i = part * 3400; i < (part + 1) * 3400; ++i)
        tx.set(audit_key(l, id, i, 0), audit_json(i, "p", "u", "ok", 1));
    });
  auto rows = handle.audit("t1", "a@x.example", id);
  ASSERT_EQ(rows.size(), 10'000u);
  EXPECT_EQ(rows.front().at_ms, 0);
  EXPECT_EQ(rows.back().at_ms, 9'999);
}

// The tallies read examined, revoked, finished, missing. Two links are live, one has expired, one
// is exhausted and one has lost its record, which gives 5, 2, 2, 1.
TEST_F(LinkQueries, BulkRevocationTally) {
  const Id l1 = link(1, live(1));
  const Id l2 = link(2, live(2));
  ServiceLink expired = live(3);
  expired.expires_ms = now - 1;
  link(3, expired);
  ServiceLink exhausted = live(4);
  exhausted.max_downloads = 2;
  exhausted.downloads = 2;
  link(4, exhausted);
  const Id gone = link(5, live(5));
  fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(record_key(gone)); });

  const std::string before1 = *get(db, record_key(l1));
  auto dry = ops::revoke_all_for_account(handle, "t1", "a@x.example", 100, false);
  EXPECT_EQ(dry, (ops::RevokeTally{5, 2, 2, 1}));
  EXPECT_EQ(*get(db, record_key(l1)), before1);

  auto wet = ops::revoke_all_for_account(handle, "t1", "a@x.example", 100, true);
  // The applied run must count exactly what the dry run announced.
  EXPECT_EQ(wet, (ops::RevokeTally{5, 2, 2, 1}));
  EXPECT_TRUE(stored(l1)->revoked);
  EXPECT_TRUE(stored(l2)->revoked);
  auto again = ops::revoke_all_for_account(handle, "t1", "a@x.example", 100, true);
  // The two links revoked just before have moved to finished, making four.
  EXPECT_EQ(again, (ops::RevokeTally{5, 0, 4, 1}));
  // A bound of 2 reaches only the two oldest links, both revoked by now.
  EXPECT_EQ(ops::revoke_all_for_account(handle, "t1", "a@x.example", 2, true), (ops::RevokeTally{2, 0, 2, 0}));
}

// Index rows and audit rows of one sender lie close together in the key space, and there are too
// many index rows for one reply. Paging must therefore collect all 2000 ids and nothing else.
TEST_F(LinkQueries, ASendersTwoThousandLinksAreAllExamined) {
  std::vector<Id> ids;
  for (int part = 0; part < 4; ++part)
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (int i = part * 500; i < (part + 1) * 500; ++i) {
        ServiceLink l = live(i);
        const Id id = links::Token(token_for(i)).hash();
        tx.set(record_key(id), l.json());
        tx.set(index_key(l, id), "");
        // Each with an audit row under the same sender range.
        tx.set(audit_key(l, id, i, 0), audit_json(i, "p", "u", "ok", 1));
        ids.push_back(id);
      }
    });
  // More index rows than one reply holds.
  EXPECT_FALSE(one_reply_holds(store::Keyspace::account_links_prefix("t1", "a@x.example") + '\0',
                               store::Keyspace::account_links_prefix("t1", "a@x.example") + '\x01'));
  const auto listed = ops::index_hashes(st, "t1", "a@x.example", 100'000);
  EXPECT_EQ(std::set<Id>(listed.begin(), listed.end()), std::set<Id>(ids.begin(), ids.end()));
  // The set comparison above would hide repeated ids; the size rules them out.
  EXPECT_EQ(listed.size(), 2000u);
  EXPECT_EQ(ops::index_hashes(st, "t1", "a@x.example", 1500).size(), 1500u);
  // Passes apply as false, so all 2000 count as revoked while the records stay as they are.
  auto t = ops::revoke_all_for_account(handle, "t1", "a@x.example", 100'000, false);
  EXPECT_EQ(t, (ops::RevokeTally{2000, 2000, 0, 0}));
}

}  // namespace
