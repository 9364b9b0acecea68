// Withdrawing a mailbox's grants and an account's received grants in bulk,
// listing recovery records newest first, and giving back every staged upload
// of an account being removed.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "store/store_cell.hpp"
#include "store/reclaim_cell.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/undelete.hpp"
#include "tolvin/store/upload.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Grants.* ListDeleted.* ReclaimAll.*");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "ListDeleted.NewestFirstAcrossRepliesLeavingOutUndecodableRecords "
    "ReclaimAll.GivesBackEveryUnreclaimedUploadOnceEvenWhenCommitsReportFailure");

namespace tolvin::store {
namespace {

using testing::open_with_faults;
using testing::ReclaimCell;
using testing::StoreCell;

std::string grant_json(const std::string& identifier) {
  return R"({"identifier":")" + identifier +
         R"(","principal":"p","rights":"lr","grantedBy":"ann","grantedAt":1700000000})";
}

std::string name_of(const char* stem, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d", i);
  return std::string(stem) + buf;
}

class Grants : public StoreCell {
 protected:
  std::vector<std::string> keys_under(const std::string& prefix) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, prefix, Keyspace::prefix_end(prefix), true); });
  }
};

TEST_F(Grants, ClearAclWithdrawsEveryGrantOfTheMailboxByItsKey) {
  const int n = 130;
  for (int i = 0; i < n; ++i) {
    const std::string g = name_of("g", i);
    // One row whose JSON names someone else: the key is what names the grant.
    put_raw(Keyspace::mailbox_acl("t", "ann", "Shared", g), grant_json(i == 7 ? "someone-else" : g));
    put_raw(Keyspace::shared_with("t", g, "ann", "Shared"), "");
  }
  // Neighbours that must stay: another mailbox's grant and its shared row.
  put_raw(Keyspace::mailbox_acl("t", "ann", "Shared2", "g0001"), grant_json("g0001"));
  put_raw(Keyspace::shared_with("t", "g0001", "ann", "Shared2"), "");
  const int64_t state_before = counter(Keyspace::state("t", "ann", "Email"));

  EXPECT_EQ(store.get_acl("t", "ann", "Shared").size(), 128u);
  EXPECT_EQ(store.clear_acl("t", "ann", "Shared"), static_cast<uint64_t>(n));

  EXPECT_TRUE(keys_under(Keyspace::mailbox_acl_prefix("t", "ann", "Shared")).empty());
  for (int i = 0; i < n; ++i)
    EXPECT_FALSE(get_raw(Keyspace::shared_with("t", name_of("g", i), "ann", "Shared"))) << i;
  EXPECT_TRUE(get_raw(Keyspace::mailbox_acl("t", "ann", "Shared2", "g0001")));
  EXPECT_TRUE(get_raw(Keyspace::shared_with("t", "g0001", "ann", "Shared2")));
  EXPECT_EQ(counter(Keyspace::state("t", "ann", "Email")), state_before + n);
  EXPECT_EQ(store.clear_acl("t", "ann", "Shared"), 0u);
}

TEST_F(Grants, RevokeGrantsToWalksPastEveryBatch) {
  for (int n : {0, 512, 513}) {
    SCOPED_TRACE(n);
    const std::string grantee = "bob" + std::to_string(n);
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (int i = 0; i < n; ++i) {
        const std::string owner = name_of("o", i % 40);
        const std::string mailbox = name_of("m", i);
        tx.set(Keyspace::mailbox_acl("t", owner, mailbox, grantee), grant_json(grantee));
        tx.set(Keyspace::shared_with("t", grantee, owner, mailbox), "");
      }
    });
    // A shared row no builder makes (no mailbox segment) is passed over,
    // not read again and again.
    const std::string odd = Keyspace::shared_with_prefix("t", grantee) + "stray";
    put_raw(odd, "");

    EXPECT_EQ(store.revoke_grants_to("t", grantee), static_cast<uint64_t>(n));
    EXPECT_EQ(keys_under(Keyspace::shared_with_prefix("t", grantee)), std::vector<std::string>{odd});
    for (int i = 0; i < n; ++i)
      ASSERT_FALSE(get_raw(Keyspace::mailbox_acl("t", name_of("o", i % 40), name_of("m", i), grantee))) << i;
  }
}

TEST_F(Grants, SharedWithReadsAtMostTheMaximum) {
  for (int i = 0; i < 5; ++i) put_raw(Keyspace::shared_with("t", "bob", "ann", name_of("m", i)), "");
  auto rows = store.shared_with("t", "bob", 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (SharedMailbox{"ann", "m0000"}));
  EXPECT_EQ(rows[2], (SharedMailbox{"ann", "m0002"}));
  EXPECT_TRUE(store.shared_with("t", "bob", 0).empty());
}

class ListDeleted : public StoreCell {
 protected:
  void put_record(uint64_t at, uint64_t uid, bool good) {
    const std::string body(600, 'r');
    std::string meta = encode_message_meta(BlobId::for_bytes(body).bytes(), body.size(), 1'700'000'000);
    // Long flags make a reply hold only part of the records.
    std::string value = undelete::encode("INBOX", meta, std::string(900, 'f'));
    if (!good) value += "x";
    put_raw(Keyspace::undelete("t", "ann", at, uid), value);
  }
};

TEST_F(ListDeleted, NewestFirstAcrossRepliesLeavingOutUndecodableRecords) {
  const uint64_t n = 400;
  for (uint64_t i = 0; i < n; ++i) put_record(1000 + i, i, i != 100);
  put_raw(Keyspace::undelete_prefix("t", "ann") + "short", "x");
  const std::string prefix = Keyspace::undelete_prefix("t", "ann");
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));

  // Half the reads fail as too old: each reply has a transaction of its own.
  fdb::Database flaky = open_with_faults(dir.path() + "/cell", "too_old:0.5");
  Store st(flaky);
  auto all = st.list_deleted("t", "ann", std::numeric_limits<uint64_t>::max());
  ASSERT_EQ(all.size(), n - 1);
  EXPECT_EQ(all.front(), (DeletedEntry{1000 + n - 1, n - 1}));
  EXPECT_EQ(all.back(), (DeletedEntry{1000, 0}));
  for (size_t i = 1; i < all.size(); ++i) ASSERT_GT(all[i - 1].deleted_at, all[i].deleted_at);

  auto newest = store.list_deleted("t", "ann", 10);
  ASSERT_EQ(newest.size(), 10u);
  EXPECT_EQ(newest.back(), (DeletedEntry{1000 + n - 10, n - 10}));
  EXPECT_TRUE(store.list_deleted("t", "ann", 0).empty());
}

class ReclaimAll : public ReclaimCell {
 protected:
  struct Staged {
    std::string body;
    BlobId sha{BlobId::Bytes{}};
    UploadRecord record;
  };
  // An upload as the service stages it: the object, one reference, quota,
  // staged bytes while no Email uses it, the record.
  Staged stage(fdb::Database& on, const std::string& id, uint64_t refs, uint64_t other_holders = 0) {
    Staged u;
    u.body = "upload " + id + std::string(300, 'u');
    u.sha = BlobId::for_bytes(u.body);
    s3.store().put(u.body);
    fdb::run(on, [&](fdb::Transaction& tx) {
      tx.atomic_add(Keyspace::blob(u.sha.bytes()), static_cast<int64_t>(1 + other_holders));
      tx.atomic_add(Keyspace::quota("t", "ann"), static_cast<int64_t>(u.body.size()));
      if (refs == 0) tx.atomic_add(Keyspace::upload_staged("t", "ann"), static_cast<int64_t>(u.body.size()));
    });
    u.record = {"t", "ann", id, u.sha.hex(), u.body.size(), "message/rfc822", 1'700'000'000'000, refs,
                refs ? std::optional<int64_t>(1'700'000'100'000) : std::nullopt, std::nullopt, {}};
    fdb::run(on, [&](fdb::Transaction& tx) { tx.set(Keyspace::upload("t", "ann", id), u.record.encode()); });
    return u;
  }
};

TEST_F(ReclaimAll, GivesBackEveryUnreclaimedUploadOnceEvenWhenCommitsReportFailure) {
  fdb::Database flaky = open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.5");
  Store st(flaky, s3.store());
  Staged plain = stage(db, "u1", 0);
  Staged used = stage(db, "u2", 2);
  Staged shared = stage(db, "u3", 0, 1);  // a message holds the body too
  Staged done = stage(db, "u4", 0);
  UploadRecord stamped = done.record;
  stamped.reclaimed_ms = 5;
  put_raw(Keyspace::upload("t", "ann", "u4"), stamped.encode());
  put_raw(Keyspace::upload("t", "ann", "u5"), "{not json");
  const int64_t quota = counter(Keyspace::quota("t", "ann"));
  const int64_t staged = counter(Keyspace::upload_staged("t", "ann"));

  const uint64_t got = upload::reclaim_all(st, "t", "ann", 42);
  // A commit that landed but reported failure is found stamped on the retry
  // and not counted; the holdings go back exactly once either way.
  EXPECT_LE(got, 3u);
  const auto size = [](const Staged& s) { return static_cast<int64_t>(s.body.size()); };
  EXPECT_EQ(counter(Keyspace::quota("t", "ann")), quota - size(plain) - size(used) - size(shared));
  EXPECT_EQ(counter(Keyspace::upload_staged("t", "ann")), staged - size(plain) - size(shared));
  EXPECT_FALSE(count_row(plain.sha));
  EXPECT_FALSE(count_row(used.sha));
  EXPECT_EQ(refcount(shared.sha), 1);
  EXPECT_EQ(refcount(done.sha), 1);  // reclaimed before: nothing released again
  for (const Staged* s : {&plain, &used, &shared}) {
    auto rec = UploadRecord::decode(*get_raw(Keyspace::upload("t", "ann", s->record.id)));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->reclaimed_ms, std::optional<int64_t>(42));
  }
  EXPECT_EQ(get_raw(Keyspace::upload("t", "ann", "u5")), std::optional<std::string>("{not json"));
  EXPECT_TRUE(object(shared.sha));
  EXPECT_TRUE(object(done.sha));
  // Freed objects went at once, whichever attempt landed.
  EXPECT_FALSE(object(plain.sha));
  EXPECT_FALSE(object(used.sha));
  EXPECT_TRUE(marker_keys().empty());

  EXPECT_EQ(upload::reclaim_all(store, "t", "ann", 43), 0u);
  EXPECT_EQ(counter(Keyspace::quota("t", "ann")), quota - size(plain) - size(used) - size(shared));
}

TEST_F(ReclaimAll, FreedObjectsGoAtGraceZero) {
  Staged plain = stage(db, "u1", 0);
  EXPECT_EQ(upload::reclaim_all(store, "t", "ann", 42), 1u);
  EXPECT_FALSE(object(plain.sha));
  EXPECT_TRUE(marker_keys().empty());
}

}  // namespace
}  // namespace tolvin::store
