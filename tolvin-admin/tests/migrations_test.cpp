// Migration records and the coexistence state they put into the account.
#include <gtest/gtest.h>

#include "admin_util.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Migrations.*");

namespace tolvin::admin {
namespace {

using provision::AccountRecord;
using provision::AdminError;
using provision::MigrationPhase;
using provision::MigrationRecord;
using store::Keyspace;
using testing::CellTest;

class Migrations : public CellTest {
 protected:
  std::string tenant = make_tenant();
  AccountRecord account = reg.create_account_full(tenant, "ann", "x.co", "", "", {"a1@x.co", "a2@x.co"}, 0);

  // The fixed time 10, in both its number and text form, makes two calls with the same arguments
  // give equal records, so results can be compared whole. The one history entry carries the same
  // phase as the record itself.
  MigrationRecord record(MigrationPhase phase, const std::string& relay_to = "") {
    MigrationRecord m;
    m.address = account.address;
    m.tenant_id = tenant;
    m.account_id = account.id;
    m.phase = phase;
    m.relay_to = relay_to;
    m.relay_host = "mx.legacy";
    m.history.push_back({phase, 10, provision::rfc3339(10), "go"});
    return m;
  }
};

TEST_F(Migrations, CommitWritesRecordAccountAndEveryAddressEntry) {
  MigrationRecord m = record(MigrationPhase::Dual);
  EXPECT_EQ(reg.commit_migration(m, account), m);
  EXPECT_EQ(reg.get_migration("ANN@x.co"), m);
  AccountRecord want = account;
  want.coexistence = provision::Coexistence{MigrationPhase::Dual, "ann@x.co", "mx.legacy"};
  const std::string json = want.serialize();
  EXPECT_EQ(get_raw(Keyspace::prov_account(tenant, "ann@x.co")), json);
  // The account is stored in full four times, once under tenant and address and once under each
  // address it answers to. Comparing bytes catches a copy that was missed or written differently.
  for (const char* a : {"ann@x.co", "a1@x.co", "a2@x.co"}) EXPECT_EQ(get_raw(Keyspace::prov_addr(a)), json) << a;
  EXPECT_EQ(reg.account_by_address("a2@x.co")->coexistence, want.coexistence);
  // The migration record keeps the empty relay target.
  EXPECT_EQ(reg.get_migration("ann@x.co")->relay_to, "");
}

// A newer platform service adds members to the stored records; the rewrites
// of this system keep them, whatever copy the caller holds.
TEST_F(Migrations, RewritesKeepMembersOfANewerShape) {
  const AccountRecord before_extras = account;  // read before the service added anything
  // Drops the closing brace and appends the member: {"a":1} with "b":2 becomes {"a":1,"b":2}. The
  // object must already hold a member, or the result would start with a comma.
  auto with_extra = [](const std::string& json, const std::string& member) {
    return json.substr(0, json.size() - 1) + "," + member + "}";
  };
  const std::string newer = with_extra(account.serialize(), R"("mfa":{"enrolled":true},"locale":"de")");
  // The extra members go into all four stored copies, while before_extras in memory still lacks
  // them.
  for (const char* a : {"ann@x.co", "a1@x.co", "a2@x.co"}) put_raw(Keyspace::prov_addr(a), newer);
  put_raw(Keyspace::prov_account(tenant, account.address), newer);
  put_raw(Keyspace::prov_migration(account.address), with_extra(record(MigrationPhase::Pending).serialize(), R"("ticket":42)"));

  // The caller's copies of both records lack the extra members, so these can survive only if the
  // commit takes them from the stored rows.
  reg.commit_migration(record(MigrationPhase::Dual), before_extras);
  auto stored = get_raw(Keyspace::prov_account(tenant, account.address));
  ASSERT_TRUE(stored);
  // The kept members must come last and in their old order, behind the coexistence block that this
  // commit has just added.
  EXPECT_TRUE(stored->ends_with(R"(,"mfa":{"enrolled":true},"locale":"de"})")) << *stored;
  EXPECT_NE(stored->find(R"("coexistence":{"phase":"dual")"), std::string::npos) << *stored;
  EXPECT_EQ(get_raw(Keyspace::prov_addr("a2@x.co")), stored);
  EXPECT_TRUE(get_raw(Keyspace::prov_migration(account.address))->ends_with(R"(,"ticket":42})"));

  // A second way of rewriting the account, given only an id and a status, has to keep the same
  // members.
  reg.set_account_status(account.id, provision::AccountStatus::Maintenance);
  stored = get_raw(Keyspace::prov_account(tenant, account.address));
  EXPECT_NE(stored->find(R"("status":"maintenance")"), std::string::npos) << *stored;
  EXPECT_TRUE(stored->ends_with(R"(,"mfa":{"enrolled":true},"locale":"de"})")) << *stored;
  EXPECT_EQ(get_raw(Keyspace::prov_addr("a1@x.co")), stored);
}

// Rolling back is a phase to be recorded, not a removal of the block. A relay target that is not
// empty is taken over as given, unlike the fallback for an empty one.
TEST_F(Migrations, RolledBackStillWritesCoexistence) {
  reg.commit_migration(record(MigrationPhase::RolledBack, "old@legacy"), account);
  auto a = reg.account_by_id(account.id);
  ASSERT_TRUE(a && a->coexistence);
  EXPECT_EQ(a->coexistence->phase, MigrationPhase::RolledBack);
  EXPECT_EQ(a->coexistence->relay_to, "old@legacy");
}

TEST_F(Migrations, DeletedAccountIsNotBroughtBack) {
  // Removes all four account rows, so the fixture's account is now a stale copy that the commit
  // must not write back.
  fdb::run(raw, [&](fdb::Transaction& tx) {
    tx.clear(Keyspace::prov_account(tenant, account.address));
    for (const char* a : {"ann@x.co", "a1@x.co", "a2@x.co"}) tx.clear(Keyspace::prov_addr(a));
  });
  try {
    reg.commit_migration(record(MigrationPhase::Cutover), account);
    // Without this, a commit that returned normally would skip the catch block and the checks in
    // it.
    FAIL() << "committed";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Conflict);
    EXPECT_EQ(e.text(), "account no longer exists: ann@x.co");
  }
  // The refusal must leave nothing behind, neither account rows nor a migration record.
  EXPECT_FALSE(get_raw(Keyspace::prov_account(tenant, account.address)));
  EXPECT_FALSE(get_raw(Keyspace::prov_addr("a1@x.co")));
  EXPECT_FALSE(get_raw(Keyspace::prov_migration("ann@x.co")));
}

TEST_F(Migrations, ReplacedAccountIsRefusedNamingTheNewOne) {
  AccountRecord other = account;
  other.id = "replacement";
  // Only the row under tenant and address gets the new id; the address entries still hold the old
  // account. The conflict must therefore come from comparing ids with this row.
  put_raw(Keyspace::prov_account(tenant, account.address), other.serialize());
  try {
    reg.commit_migration(record(MigrationPhase::Dual), account);
    FAIL() << "committed";
  } catch (const AdminError& e) {
    EXPECT_EQ(e.kind(), AdminError::Kind::Conflict);
    EXPECT_EQ(e.existing_id(), "replacement");
  }
  EXPECT_FALSE(get_raw(Keyspace::prov_migration("ann@x.co")));
}

TEST_F(Migrations, UnknownCommitResultRewritesTheSameState) {
  // One commit reports an unknown result. It may have landed, so the retry can meet its own
  // earlier write and must end in the same state, not in a conflict.
  inj->unknown_results = 1;
  MigrationRecord m = record(MigrationPhase::Migrating);
  EXPECT_EQ(reg.commit_migration(m, account), m);
  EXPECT_EQ(reg.get_migration("ann@x.co"), m);
}

TEST_F(Migrations, LookupRules) {
  put_raw(Keyspace::prov_migration("Upper@x.co"), record(MigrationPhase::Dual).serialize());
  EXPECT_FALSE(reg.get_migration("Upper@x.co"));
  // An empty object lacks the address and phase a record needs. The lookup reports such a row as
  // absent and does not throw.
  put_raw(Keyspace::prov_migration("empty@x.co"), "{}");
  EXPECT_FALSE(reg.get_migration("empty@x.co"));
}

TEST_F(Migrations, ListingWalksEveryRecordOnceAcrossReplies) {
  std::vector<std::string> want;
  MigrationRecord big = record(MigrationPhase::Dual);
  // The eight notes add 800 bytes to each record, so 600 records carry 480,000 bytes of notes
  // alone, meant to be more than one reply holds.
  big.history.assign(8, {MigrationPhase::Dual, 1, "1970-01-01T00:00:01Z", std::string(100, 'h')});
  fdb::run(raw, [&](fdb::Transaction& tx) {
    want.clear();  // a retried body starts over
    for (int i = 0; i < 600; ++i) {
      big.address = "m" + std::to_string(i) + "@x.co";
      want.push_back(big.address);
      tx.set(Keyspace::prov_migration(big.address), big.serialize());
    }
    big.address = "m1@x.co.uk";  // extends m1@x.co
    want.push_back(big.address);
    tx.set(Keyspace::prov_migration(big.address), big.serialize());
    // This row lies inside the listed range but does not decode. It is left out of the expected
    // list, so the listing has to step over it.
    tx.set(Keyspace::prov_migration("m2@x.co.zz"), "not a record");
  });
  std::sort(want.begin(), want.end());
  const std::string p = Keyspace::prov_migration_prefix();
  // If one reply held everything, the walk below would not test continuing across replies.
  ASSERT_FALSE(one_reply_holds(p, Keyspace::prefix_end(p)));
  std::vector<std::string> seen;
  std::optional<std::string> cursor;
  int pages = 0;
  // The limit of 1000 pages ends the loop should a cursor stop advancing. Equality with the sorted
  // list then rules out gaps, repeats and wrong order.
  do {
    auto page = reg.list_migrations(cursor, 200);
    for (auto& m : page.items) seen.push_back(m.address);
    cursor = page.next;
  } while (cursor && ++pages < 1000);
  EXPECT_EQ(seen, want);
  // A limit of 0 is raised to 1, so a page can still make progress.
  EXPECT_EQ(reg.list_migrations(std::nullopt, 0).items.size(), 1u);
  // A typed cursor in capitals continues after its lower-case form.
  auto after = reg.list_migrations(std::string("M1@X.CO"), 1);
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].address, "m1@x.co.uk");
}

}  // namespace
}  // namespace tolvin::admin
