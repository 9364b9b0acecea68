// Sync rounds in this process: what a round copies and clears outside the
// tenant's ranges, what it records at the destination, and its refusals.
#include <gtest/gtest.h>

#include <string>

#include "move_world.hpp"
#include "recording_db.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/sync.hpp"
#include "tolvin/tenantmove/verify.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Rounds.*");

namespace tolvin::tenantmove::movetest {
namespace {

using store::Keyspace;

// Fixture for rounds run by direct calls to sync_once between two cells. A test changes the
// source, runs a round and reads the destination through dst_db and dst_reg. Tests that run a
// round call allow() first, in the order a real move needs.
class Rounds : public MoveWorld {
 protected:
  // Tests that need a misbehaving destination copy this and replace dst_db in the copy, so the
  // source side stays the same.
  Endpoints ep = endpoints(1000);

  // The source registry stays the fixture's even when a test passes altered endpoints.
  CopyStats round(const Endpoints& e) { return sync_once(e, src_reg, tenant); }
  CopyStats round() { return round(ep); }
  void allow() {
    Registries reg(ep);
    // The survey is taken anew on each call, so the check judges what the cells hold now. A
    // refusal arrives as a MoveError.
    check_move_allowed(ep, reg, plan::survey(*ep.src_db, src_reg, tenant));
  }
  // An absent key gives an empty optional, which differs from a key present with an empty value.
  // The due-row test relies on that difference.
  std::optional<std::string> at(fdb::Database& db, const std::string& key) {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  }
  // Removes an alias the way an administrator does: the record without it,
  // under the account and its remaining addresses, and the alias's entry gone.
  void drop_alias(const std::string& address, const std::string& alias) {
    // The address must resolve to an account, because the result is dereferenced at once.
    auto rec = *src_reg.account_by_address(address);
    std::erase(rec.aliases, alias);
    const std::string json = rec.serialize();
    // One transaction covers the record, its address copies and the removed entry, so no reader
    // sees the alias half gone. The JSON was serialised after the erase, so each copy written here
    // already lacks the alias.
    fdb::run(src_db, [&](fdb::Transaction& tx) {
      tx.set(Keyspace::prov_account(tenant, rec.address), json);
      tx.set(Keyspace::prov_addr(rec.address), json);
      for (const auto& a : rec.aliases) tx.set(Keyspace::prov_addr(a), json);
      tx.clear(Keyspace::prov_addr(alias));
    });
  }
};

TEST_F(Rounds, PointKeysAreEnumeratedOnceAndCopied) {
  const auto a = account("a", {"shared@x.example", "a@x.example"});
  const auto b = account("b", {"other@x.example"});
  add_domain("y.example");
  add_domain("z.example", "another-tenant");
  fdb::run(src_db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::prov_cred(a.id), "cred-a");
    tx.set(Keyspace::prov_totp(b.id), "totp-b");
    tx.set(Keyspace::prov_sieve_active(b.address), "vacation");
  });
  const auto keys = plan::enumerate_global_keys(src_db, src_reg, tenant);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), Keyspace::prov_addr("a@x.example")), 1);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), Keyspace::domain_index("z.example")), 0);
  EXPECT_EQ(keys.front(), Keyspace::prov_tenant(tenant));
  EXPECT_EQ(keys[1], Keyspace::prov_tenant_name("acme"));
  EXPECT_EQ(keys[2], Keyspace::prov_addr("a@x.example"));
  allow();
  const CopyStats s = round();
  EXPECT_EQ(point_rows(src_db), point_rows(dst_db));
  EXPECT_EQ(at(dst_db, Keyspace::prov_cred(a.id)), "cred-a");
  EXPECT_EQ(dst_reg.account_count(), 2);
  EXPECT_GT(s.copied, 0u);
  // The second round finds everything equal.
  const CopyStats again = round();
  EXPECT_EQ(again.copied, 0u);
  EXPECT_EQ(again.cleared, 0u);
  // Both rounds must look at the same rows. If the first copied 20 and found 1 equal, the second
  // has to report 21 unchanged.
  EXPECT_EQ(again.unchanged, s.copied + s.unchanged);
  EXPECT_EQ(dst_reg.account_count(), 2);
}

TEST_F(Rounds, DeletedAccountAndRemovedAliasAreGoneAfterTheNextRound) {
  const auto a = account("a", {"old@x.example"});
  const auto b = account("b");
  // These rows are keyed by b's id or address and lie outside b's account record, so removing the
  // record alone would leave them behind.
  fdb::run(src_db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::prov_cred(b.id), "cred-b");
    tx.set(Keyspace::app_password_prefix(b.id) + "pw", "app password of b");
    tx.set(Keyspace::prov_sieve_script_prefix(b.address) + "s", "keep;");
  });
  allow();
  round();
  // Without these two checks, the absences tested later could mean that the rows had never
  // arrived.
  ASSERT_TRUE(at(dst_db, Keyspace::prov_addr("old@x.example")));
  ASSERT_EQ(dst_reg.account_count(), 2);

  // Once b is gone, enumerating the source no longer yields its keys, so the next round cannot
  // learn from the source alone what to clear.
  ASSERT_TRUE(src_reg.delete_account(b.id));
  drop_alias(a.address, "old@x.example");
  // Between the rounds the destination still answers for both.
  auto report = verify::verify(ep, src_reg, dst_reg, tenant);
  bool flagged = false;
  // The deleted account may be reported as well, so the alias's problem is searched for rather
  // than expected at an index.
  for (const auto& p : report.problems)
    flagged |= p.kind == "only at destination" && p.detail == "old@x.example resolves at the destination but not at "
                                                              "the source";
  EXPECT_TRUE(flagged);

  round();
  for (const std::string& k : {Keyspace::prov_addr("old@x.example"), Keyspace::prov_addr(b.address),
                               Keyspace::prov_account_id(b.id), Keyspace::prov_cred(b.id),
                               Keyspace::prov_account(tenant, b.address)})
    EXPECT_FALSE(at(dst_db, k)) << core::quoted(k);
  // The whole prefix is dumped rather than the one key written above, so any leftover under b's id
  // would show.
  EXPECT_TRUE(dump(dst_db, Keyspace::app_password_prefix(b.id), Keyspace::prefix_end(Keyspace::app_password_prefix(b.id))).empty());
  EXPECT_TRUE(dump(dst_db, Keyspace::prov_sieve_script_prefix(b.address),
                   Keyspace::prefix_end(Keyspace::prov_sieve_script_prefix(b.address)))
                  .empty());
  EXPECT_EQ(point_rows(src_db), point_rows(dst_db));
  EXPECT_EQ(dst_reg.account_count(), 1);
  report = verify::verify(ep, src_reg, dst_reg, tenant);
  EXPECT_TRUE(report.passed()) << report.verdict();
}

TEST_F(Rounds, AccountCounterMovesOncePerAccountWhenCommitsLandUnreported) {
  const auto a = account("a");
  account("b", {"b2@x.example"});
  allow();
  auto rec = std::make_shared<Recorder>();
  Endpoints unsure = ep;
  // The recorder wraps a separate handle on the destination cell. The checks below read through
  // dst_db and dst_reg, which it does not disturb.
  unsure.dst_db = std::make_shared<fdb::Database>(recording(dst_cell.open(), rec));
  // Commits that move the account counter land and are reported unknown:
  // their retries must see what the landed attempt did.
  rec->landed_unknown_key = Keyspace::prov_stats_accounts();
  rec->landed_unknown = 3;
  round(unsure);
  // One unit of the budget of 3 is used, so a single commit moved the counter for both accounts. A
  // retry that added again would use another unit and leave the counter at 4 instead of 2.
  ASSERT_EQ(rec->landed_unknown, 2);
  EXPECT_EQ(dst_reg.account_count(), 2);
  ASSERT_TRUE(src_reg.delete_account(a.id));
  rec->landed_unknown = 3;
  round(unsure);
  ASSERT_EQ(rec->landed_unknown, 2);
  EXPECT_EQ(dst_reg.account_count(), 1);
  EXPECT_EQ(point_rows(src_db), point_rows(dst_db));
  EXPECT_EQ(audit(dst_db, *ep.dst, s3.dst, dst_bucket), std::vector<std::string>{});
}

TEST_F(Rounds, KeysTheMoveDidNotWriteAreLeftAlone) {
  account("a");
  allow();
  round();
  // The key is of a kind that rounds do write, yet no round wrote this one. Clearing must
  // therefore go by what the move recorded, not by what the source lacks.
  const std::string foreign = Keyspace::prov_addr("someone@elsewhere.example");
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.set(foreign, "not the move's"); });
  const CopyStats s = round();
  EXPECT_EQ(s.cleared, 0u);
  EXPECT_EQ(at(dst_db, foreign), "not the move's");
}

TEST_F(Rounds, StagedUploadsKeepTheirDueRows) {
  account("a");
  const auto st = endpoints(1000).src;
  stage_upload(*st, tenant, "a@x.example", "u1", body_of("up", 3000), 1'700'000'000'000);
  // The due time comes before the tenant in this key, so no single key range selects one tenant's
  // due rows. Here it is 1'700'000'000'000 plus one day, 1'700'086'400'000 ms.
  const std::string due = upload_due_key(1'700'000'000'000 + 86'400'000, tenant, "a@x.example", "u1");
  allow();
  round();
  EXPECT_EQ(at(dst_db, due), "");
  // The source reclaims it: the record stays (reclaimed), the due row too
  // until retirement; once the source drops the row, so does the destination.
  fdb::run(src_db, [&](fdb::Transaction& tx) { tx.clear(due); });
  round();
  EXPECT_FALSE(at(dst_db, due));
  EXPECT_EQ(audit(dst_db, *ep.dst, s3.dst, dst_bucket), std::vector<std::string>{});
}

TEST_F(Rounds, BodiesLineOnlyWhenBodiesChanged) {
  account("a");
  for (int i = 0; i < 3; ++i) append(*ep.src, tenant, "a@x.example", "INBOX", body_of("b" + std::to_string(i), 2000));
  allow();
  ::testing::internal::CaptureStdout();
  // Capture starts after allow(), so the text compared is the round's own output. Three different
  // seeds give three distinct bodies.
  round();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  bodies: 3 materialised, 0 reference count(s) adjusted\n");
  ::testing::internal::CaptureStdout();
  round();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(Rounds, DestinationErrorInTheSecondRangeStopsTheRound) {
  account("a");
  append(*ep.src, tenant, "a@x.example", "INBOX", body_of("x", 2000));
  allow();
  auto rec = std::make_shared<Recorder>();
  Endpoints broken = ep;
  broken.dst_db = std::make_shared<fdb::Database>(recording(dst_cell.open(), rec));
  rec->fail_commit = 2;  // the first range's writes pass, the account records' fail
  EXPECT_THROW(round(broken), MoveError);
  // The first range was committed before the failure and stays, complete. A failed round is not
  // rolled back as a whole.
  EXPECT_EQ(dump(dst_db, tenant_ranges(tenant)[0].begin, tenant_ranges(tenant)[0].end),
            dump(src_db, tenant_ranges(tenant)[0].begin, tenant_ranges(tenant)[0].end));
  EXPECT_TRUE(dump(dst_db, tenant_ranges(tenant)[1].begin, tenant_ranges(tenant)[1].end).empty());
  // Point rows and the body ledger are written after the ranges, so neither may exist when a range
  // fails.
  EXPECT_TRUE(point_rows(dst_db).empty());
  const std::string ledger = blobref_ledger_prefix(tenant);
  EXPECT_TRUE(dump(dst_db, ledger, Keyspace::prefix_end(ledger)).empty());
}

TEST_F(Rounds, DestinationWithDataThisMoveDidNotWriteIsRefused) {
  account("a");
  // One counter row inside the tenant's ranges is enough for a refusal.
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.set(Keyspace::quota(tenant, "a@x.example"), fdb::le64(5)); });
  try {
    allow();
    // If allow() returned normally, the catch block would be skipped and the test would pass
    // without this line.
    FAIL() << "no refusal";
  } catch (const MoveError& e) {
    EXPECT_EQ(std::string(e.what()), "refused: the destination already holds data of tenant " + tenant +
                                         " that this move did not write; refusing to overwrite it");
  }
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::quota(tenant, "a@x.example")); });
  // The second case is a point key outside the tenant's ranges. The quota row was cleared first,
  // so this refusal has one possible cause.
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.set(Keyspace::prov_addr("a@x.example"), "{}"); });
  EXPECT_THROW(allow(), MoveError);
  fdb::run(dst_db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::prov_addr("a@x.example")); });
  allow();
  round();
  allow();  // the move's own data does not count against it
}

}  // namespace
}  // namespace tolvin::tenantmove::movetest
