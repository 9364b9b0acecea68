// The migration setters and the Sieve rows: history and note rules, relay
// targets refused before anything is written, and account changes made
// between a caller's read and its commit left standing.
#include <gtest/gtest.h>

#include "admin_util.hpp"

namespace tolvin::admin {
namespace {

using provision::AccountRecord;
using provision::AccountStatus;
using provision::AdminError;
using provision::MigrationPhase;
using store::Keyspace;
using testing::CellTest;

// The accounts are created by member initialisers, which run in declaration order: tenant must
// stay above ann and bob, and reg must be usable before SetUp runs.
class Setters : public CellTest {
 protected:
  std::string tenant = make_tenant();
  AccountRecord ann = reg.create_account_full(tenant, "ann", "x.co", "", "", {"ann.alias@x.co"}, 0);
  AccountRecord bob = reg.create_account_full(tenant, "bob", "x.co", "", "", {}, 0);

  // Runs f, requires an AdminError of kind Invalid and returns its text for comparison. If f is
  // not refused, the failure is recorded and the empty result makes the caller's comparison fail
  // too.
  std::string invalid_text(const std::function<void()>& f) {
    try {
      f();
    } catch (const AdminError& e) {
      EXPECT_EQ(e.kind(), AdminError::Kind::Invalid) << e.what();
      return e.text();
    }
    ADD_FAILURE() << "not refused";
    return "";
  }
};

TEST_F(Setters, HistoryKeepsTheNewest32AndNotesAreCleanedAndCut) {
  // 33 notes, n0 to n32, against a limit of 32: only n0 drops out, and front() is the oldest entry
  // left. The upper-case address must reach the same account as the lower-case one.
  for (int i = 0; i < 33; ++i) reg.set_migration("ANN@x.co", MigrationPhase::Migrating, std::nullopt, "n" + std::to_string(i));
  auto rec = reg.get_migration("ann@x.co");
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->history.size(), 32u);
  EXPECT_EQ(rec->history.front().note, "n1");
  EXPECT_EQ(rec->history.back().note, "n32");

  // 250 characters, two bytes each, with tabs, line feeds and a C1 control.
  std::string note;
  // Positions 7, 57, 107, 157 and 207 hold control characters, leaving 245 two-byte letters.
  // Cleaning has to come before the cut, or the controls would use up part of the 200. The cut
  // counts characters, not bytes: 200 letters are 400 bytes.
  for (int i = 0; i < 250; ++i) note += (i % 50 == 7) ? std::string("\t\n\xC2\x85") : std::string("\xC3\xA9");
  rec = reg.set_migration("ann@x.co", MigrationPhase::Dual, 41, note);
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\xC3\xA9";
  EXPECT_EQ(rec->history.back().note, want);
  EXPECT_EQ(rec->watermark_modseq, 41u);
  // The record handed back must equal the one stored, not a version from before the cleaning.
  EXPECT_EQ(reg.get_migration("ann@x.co")->history.back(), rec->history.back());
  // A phase without a watermark keeps the stored one.
  EXPECT_EQ(reg.set_migration("ann@x.co", MigrationPhase::RolledBack, std::nullopt, "").watermark_modseq, 41u);
  EXPECT_EQ(invalid_text([&] { reg.set_migration("nobody@x.co", MigrationPhase::Dual, 1, ""); }),
            "unknown account: nobody@x.co");
  // The refused call must not leave a record behind.
  EXPECT_FALSE(reg.get_migration("nobody@x.co"));
}

TEST_F(Setters, HostedOrBareRelayTargetsChangeNothing) {
  // Endpoints can be set only on an existing migration record, so a phase comes first.
  reg.set_migration("ann@x.co", MigrationPhase::Dual, 5, "");
  ASSERT_TRUE(reg.set_migration_endpoints("ann@x.co", "Ann@Legacy.example", "MX.Legacy.example:2525", "imap.old", "ann"));
  const auto before = reg.get_migration("ann@x.co");
  // Target and host are stored in lower case, and the port stays with the host.
  EXPECT_EQ(before->relay_to, "ann@legacy.example");
  EXPECT_EQ(before->relay_host, "mx.legacy.example:2525");
  // Taken as raw bytes, so any rewrite that changes the account row shows, not just a change in
  // selected fields.
  const auto account_before = get_raw(Keyspace::prov_account(tenant, "ann@x.co"));

  group::GroupRecord g;
  g.entity = "group";
  g.id = "g1";
  g.tenant_id = tenant;
  g.address = "team@x.co";
  g.domain = "x.co";
  g.owner = "ann@x.co";
  // Only the address row is written for the group, so the refusal has to come from looking up that
  // key and not from a list of accounts.
  put_raw(Keyspace::prov_addr("team@x.co"), tolvin::json::write(g));
  struct Case {
    std::string target, text;
  };
  const std::string hosted = " is an address this platform hosts; relayed copies must go to the legacy system";
  for (const Case& c : std::vector<Case>{
           {"ann-legacy", "relay target is not an address: ann-legacy"},
           {"ANN.ALIAS@x.co", "relay target ann.alias@x.co" + hosted},
           {"ann@x.co", "relay target ann@x.co" + hosted},
           {"bob@x.co", "relay target bob@x.co" + hosted},
           {"bob+old@x.co", "relay target bob+old@x.co" + hosted},
           {"team@x.co", "relay target team@x.co" + hosted},
       }) {
    EXPECT_EQ(invalid_text([&] { reg.set_migration_endpoints("ann@x.co", c.target, "", "", ""); }), c.text);
    // Checked after each case, since a refusal that came after a partial write would still give
    // the right text.
    EXPECT_EQ(reg.get_migration("ann@x.co"), before) << c.target;
    EXPECT_EQ(get_raw(Keyspace::prov_account(tenant, "ann@x.co")), account_before) << c.target;
  }
  // An unknown account gives an empty result here, while set_migration throws for one. A known
  // account without a record throws, as bob shows next.
  EXPECT_FALSE(reg.set_migration_endpoints("nobody@x.co", "a@legacy", "", "", ""));
  EXPECT_EQ(invalid_text([&] { reg.set_migration_endpoints("bob@x.co", "b@legacy", "", "", ""); }),
            "no migration record for bob@x.co; set a phase first");
  // An empty target clears the relay: the coexistence names the account itself.
  reg.set_migration_endpoints("ann@x.co", "", "", "", "");
  EXPECT_EQ(reg.account_by_address("ann@x.co")->coexistence->relay_to, "ann@x.co");
}

TEST_F(Setters, ChangesMadeSinceTheCallersReadSurviveTheCommit) {
  // Copied before all the changes below, so it still has the alias, the old quota and the earlier
  // status.
  const AccountRecord stale = *reg.account_by_address("ann@x.co");
  reg.set_account_status(ann.id, AccountStatus::Suspended);
  // Another writer drops the alias and changes the quota meanwhile.
  AccountRecord changed = *reg.account_by_address("ann@x.co");
  changed.aliases.clear();
  changed.quota_bytes = 777;
  // The account row and its address row hold the same bytes and are written together. The alias
  // row goes in the same transaction, so the alias never resolves to an account that has dropped
  // it.
  fdb::run(raw, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::prov_account(tenant, "ann@x.co"), changed.serialize());
    tx.set(Keyspace::prov_addr("ann@x.co"), changed.serialize());
    tx.clear(Keyspace::prov_addr("ann.alias@x.co"));
  });
  provision::MigrationRecord m;
  m.address = "ann@x.co";
  m.phase = MigrationPhase::Cutover;
  m.relay_to = "ann@legacy.example";
  // Writing stale back whole would undo the suspension, the quota and the alias removal. The
  // commit must start from the stored row and take only the coexistence from m.
  reg.commit_migration(m, stale);
  auto now = reg.account_by_address("ann@x.co");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->status, AccountStatus::Suspended);
  EXPECT_EQ(now->quota_bytes, 777u);
  EXPECT_TRUE(now->aliases.empty());
  // Indexing the aliases of the stale copy would bring this row back.
  EXPECT_FALSE(get_raw(Keyspace::prov_addr("ann.alias@x.co")));
  EXPECT_EQ(now->coexistence, (provision::Coexistence{MigrationPhase::Cutover, "ann@legacy.example", ""}));
  // Both copies must stay byte for byte equal after the commit, as lookups by address and by
  // tenant read different keys.
  EXPECT_EQ(get_raw(Keyspace::prov_account(tenant, "ann@x.co")), get_raw(Keyspace::prov_addr("ann@x.co")));
}

TEST_F(Setters, ReplayProgressOnlyGrows) {
  // Without a migration record there is nothing to advance, so the result is empty.
  EXPECT_FALSE(reg.set_replay_progress("ann@x.co", 9));
  reg.set_migration("ann@x.co", MigrationPhase::Cutover, 3, "");
  EXPECT_EQ(reg.set_replay_progress("ann@x.co", 9)->replayed_through_modseq, 9u);
  // A late report of 4 leaves the stored 9 in place, so reports may arrive out of order.
  EXPECT_EQ(reg.set_replay_progress("ANN@X.CO", 4)->replayed_through_modseq, 9u);
  // The single entry comes from set_migration; progress updates add none.
  EXPECT_EQ(reg.get_migration("ann@x.co")->history.size(), 1u);
}

TEST_F(Setters, SieveActiveTextFollowsTheActiveScript) {
  reg.sieve_put_script("Ann@x.co", "main", "keep;");
  // Storing a script does not activate it, so there is no active text yet.
  EXPECT_FALSE(get_raw(Keyspace::prov_sieve("ann@x.co")));
  // Naming a script that does not exist returns false and must not leave its name behind as the
  // active one.
  EXPECT_FALSE(reg.sieve_set_active("ann@x.co", std::string("absent")));
  EXPECT_FALSE(get_raw(Keyspace::prov_sieve_active("ann@x.co")));
  EXPECT_TRUE(reg.sieve_set_active("ann@x.co", std::string("main")));
  // Activation fills two rows, the script's name and a copy of its text, and the two have to
  // change together.
  EXPECT_EQ(get_raw(Keyspace::prov_sieve_active("ann@x.co")), "main");
  EXPECT_EQ(get_raw(Keyspace::prov_sieve("ann@x.co")), "keep;");
  // Rewriting the active script rewrites the active text in the same transaction.
  inj->unknown_results = 1;
  // The outcome must be the same whether the transaction body runs once or again after the
  // injected unknown result.
  reg.sieve_put_script("ann@x.co", "main", "discard;");
  EXPECT_EQ(reg.get_sieve("ann@x.co"), "discard;");
  // Only a write to the script named as active may touch the active text; "other" is stored beside
  // it.
  reg.sieve_put_script("ann@x.co", "other", "stop;");
  EXPECT_EQ(reg.get_sieve("ann@x.co"), "discard;");
  EXPECT_EQ(reg.sieve_get_script("ann@x.co", "other"), "stop;");
  // No name means no active script: both the name row and the text copy must go, or old text would
  // still be served.
  EXPECT_TRUE(reg.sieve_set_active("ann@x.co", std::nullopt));
  EXPECT_FALSE(reg.sieve_active_name("ann@x.co"));
  EXPECT_FALSE(reg.get_sieve("ann@x.co"));
}

}  // namespace
}  // namespace tolvin::admin
