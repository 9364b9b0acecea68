// tolvin-tenant-purge run as a program: selection, dry runs, the removal of
// whole test tenants against a real S3 server, resumption after a kill and
// under injected commit failures, and the public-DNS guard against dnsmasq.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns_peer.hpp"
#include "faults.hpp"
#include "store/migration_marks.hpp"
#include "service_cell.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("TenantPurge.*");
// Off the cluster: it needs DNS peers.
TOLVIN_NOT_ON_CLUSTER("TenantPurgeDns.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::EnvChanges;
using test::ServiceCell;
using test::RunResult;
using Rows = ServiceCell::Rows;

const std::string kProgram = "tolvin-tenant-purge";
// The help test compares this text with the program's whole output, and each refusal must print it
// after its own message, so a change to the program's usage text has to be made here too, byte for
// byte.
const std::string kUsage =
    "usage: tolvin-tenant-purge [--apply] [--limit N] [--prefix NAME] [--name EXACT] [--sweep-orphans]\n"
    "                           [--confirm-id ID]\n"
    "  dry run by default; --apply is required to delete anything\n"
    "  --name picks one tenant; one whose name is not of a test shape also needs\n"
    "  --confirm-id with its id\n";
// The three escaped bytes are the UTF-8 form of an em dash. The space after the last escape also
// ends it: a hex digit standing there would be read as part of the escape.
const std::string kBanner = "DRY RUN \xE2\x80\x94 nothing will be changed. Re-run with --apply.\n";
// A tenant created with this id must stay out of the candidates, even when --name gives its exact
// name.
const std::string kProtected = "0db2dd38-dc51-42ab-bbfa-ff28df5cc98e";

// The result has exactly `size` bytes and depends on nothing but its arguments, so equal calls
// give equal bytes. For "hello" and 200, the header takes 18 bytes, 31 repeats of 6 bytes bring it
// to 204, and the cut leaves 200. A size below the header's length cuts the header itself.
std::string body(const std::string& tag, size_t size) {
  std::string b = "Subject: " + tag + "\r\n\r\n";
  while (b.size() < size) b += tag + " ";
  return b.substr(0, size);
}

// Each test fills a cell of its own, runs the program against it as a child process and then
// compares exit status, output and the cell's rows. The expected totals count the whole cell, so a
// tenant or domain added to a test's setup also changes the numbers it expects.
class TenantPurge : public ::testing::Test {
 protected:
  ServiceCell c;

  RunResult purge(const std::vector<std::string>& args, const EnvChanges& extra = {}) {
    EnvChanges e = c.env();
    // Assignment lets `extra` win over the cell's own settings, which is how a test can point the
    // program at another cluster file.
    for (const auto& [k, v] : extra) e[k] = v;
    return test::run(kProgram, args, e);
  }
  // Every key of the cell that belongs to the tenant or one of its accounts.
  std::vector<std::string> keys_of(const Rows& rows, const std::string& tenant_id,
                                   const std::vector<admin::provision::AccountRecord>& accounts) {
    std::vector<std::string> out;
    // This covers just the account part of the tenant's key range. The tenant's own row is not
    // gathered, so callers check that separately.
    for (const auto& [k, v] : ServiceCell::under(rows, Keyspace::tenant_prefix(tenant_id) + "acct")) out.push_back(k);
    // Some registry rows are keyed by address and others by account id, so both are tried. The
    // records come from the time of creation, which lets leftovers be found even after the
    // registry has forgotten the account.
    for (const auto& a : accounts) {
      for (const std::string& key : {Keyspace::prov_addr(a.address), Keyspace::prov_account(a.tenant_id, a.address),
                                     Keyspace::prov_account_id(a.id), Keyspace::prov_cred(a.id), Keyspace::prov_totp(a.id),
                                     Keyspace::prov_sieve(a.address)})
        if (rows.count(key)) out.push_back(key);
      for (const std::string& p : {Keyspace::app_password_prefix(a.id), Keyspace::prov_session_prefix(a.id),
                                   Keyspace::prov_sieve_script_prefix(a.address)})
        for (const auto& [k, v] : ServiceCell::under(rows, p)) out.push_back(k);
    }
    // Token rows are keyed by the token and not by its owner, so the owner is found by searching
    // the value for the account's id. This has to scan the tokens of the whole cell.
    for (const auto& [k, v] : ServiceCell::under(rows, Keyspace::prov_token_prefix()))
      for (const auto& a : accounts)
        if (v.find(a.id) != std::string::npos) out.push_back(k);
    return out;
  }
};

TEST_F(TenantPurge, HelpComesFirstAndOpensNothing) {
  // With a cluster file that does not exist, opening the cell must fail. A run that still ends as
  // expected therefore did not depend on the cell.
  const EnvChanges nowhere = {{"FDB_CLUSTER_FILE", c.cell().cluster_file() + ".missing"}};
  // Help has to win even though --apply stands before it.
  RunResult r = purge({"--apply", "--help"}, nowhere);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  EXPECT_EQ(r.err, "");
  r = purge({"-h"}, nowhere);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kUsage);
  // A mistyped option or a limit that does not read deletes nothing: it is
  // refused before the cell is opened.
  for (const auto& [args, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--apply", "--limt", "1"}, "unknown option \"--limt\""},
           {{"--apply", "--limit", "1O"}, "--limit must be a whole number, got \"1O\""},
           {{"--apply", "--limit"}, "--limit needs a value"},
           {{"--apply", "--limit", "-1"}, "--limit must be a whole number, got \"-1\""},
           {{"--apply", "--no-such-option-xyz"}, "unknown option \"--no-such-option-xyz\""},
           // A confirmation without the tenant it confirms would be silently unused.
           {{"--apply", "--confirm-id", "x"}, "--confirm-id confirms the tenant --name picks; give --name too"}}) {
    // In "1O" the last character is the letter O. A reader that stopped at the first non-digit
    // would take it as 1 and go on to delete a tenant.
    r = purge(args, nowhere);
    // Status 2 marks a command line that was refused; status 1, further down, marks a cell that
    // could not be opened.
    EXPECT_EQ(r.status, 2) << problem;
    EXPECT_EQ(r.err, problem + "\n" + kUsage);
    EXPECT_EQ(r.out, "");
  }

  // The counter-check: a valid command line in the same environment does fail on the cell, so the
  // cases above really were decided before it was opened.
  r = purge({"--apply"}, nowhere);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("fdb: ")) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(TenantPurge, DryRunPrintsThePlanAndWritesNothing) {
  auto t1 = c.tenant("t-0123456789abcdef");
  auto t2 = c.tenant("ci-3f2504e04f8911d39a0c0305e82c3301");
  auto real = c.tenant("acme");
  c.tenant_with_id(kProtected, "t-00000000000000000000");
  auto a = c.account(t1.id, "ann", "t1.test");
  c.account(t1.id, "bob", "t1.test");
  c.account(real.id, "carl", "acme.test");
  c.domain(t1.id, "t1.test");
  c.domain(t1.id, "mail.t1.test");
  c.domain(real.id, "acme.test");
  c.append(t1.id, a.address, "INBOX", body("hello", 200));
  // Taken once the setup is complete, so that comparing the whole dump at the end shows any row
  // the dry run added, changed or removed.
  const Rows before = c.dump();

  RunResult r = purge({});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Candidates come in tenant id order.
  std::vector<std::pair<std::string, std::string>> lines = {
      {t1.id, "would delete t-0123456789abcdef  (2 accounts, 2 domains)\n"},
      {t2.id, "would delete ci-3f2504e04f8911d39a0c0305e82c3301  (0 accounts, 0 domains)\n"}};
  // The ids are not known in advance, so the expected lines are sorted by id instead of being
  // written in a fixed order.
  std::sort(lines.begin(), lines.end());
  // The first two totals cover the whole cell: two domains of the first tenant and one of acme
  // make 3, and the protected tenant is among the 4 scanned although it is no candidate.
  EXPECT_EQ(r.out, "3 domains in the cell\n"
                   "scanned 4 tenants; 2 are test-shaped\n"
                   "protected: 1 by id, 5 by name\n"
                   "\n" +
                       kBanner + "\n" + lines[0].second + lines[1].second +
                       "\n"
                       "dry run: 2 tenants would be removed, 0 skipped\n");
  EXPECT_EQ(c.dump(), before);
}

TEST_F(TenantPurge, SelectionOptions) {
  auto t1 = c.tenant("t-0123456789abcdef");
  auto t2 = c.tenant("t-fedcba9876543210");
  auto acme = c.tenant("ACME");
  c.tenant("production");
  c.tenant_with_id(kProtected, "t-00000000000000000000");
  // --limit takes candidates in id order, so the one tenant left by a limit of 1 is the one with
  // the smaller id, whichever name that has.
  const std::string first = std::min(t1.id, t2.id) == t1.id ? "t-0123456789abcdef" : "t-fedcba9876543210";
  const Rows before = c.dump();

  struct Case {
    std::vector<std::string> args;
    // The number expected in the "test-shaped" line. It is counted before --limit applies, so a
    // limit of 1 still shows 2 here, and it includes a tenant let in by --confirm-id.
    size_t candidates;
    std::vector<std::string> removed;  // names in the "would delete" lines
    std::string err;
  };
  const std::string both_a = "t-0123456789abcdef", both_b = "t-fedcba9876543210";
  const std::string refusal = "  ACME (" + acme.id + "): not test-shaped; select it with --name and --confirm-id " +
                              acme.id + "\n";
  // The accepted limits run up to the largest 64-bit unsigned value and include a plus sign. Names
  // and prefixes match without regard to case, and --name and --prefix must both match.
  // "Production" is dropped without a message, while ACME, which is merely not test-shaped, gets
  // the refusal that explains --confirm-id.
  const std::vector<Case> cases = {
      {{}, 2, {both_a, both_b}, ""},
      {{"--limit", "18446744073709551615"}, 2, {both_a, both_b}, ""},
      {{"--limit", "+1"}, 2, {first}, ""},
      {{"--limit", "0"}, 2, {}, ""},
      {{"--prefix", "T-01"}, 1, {both_a}, ""},
      {{"--prefix", ""}, 2, {both_a, both_b}, ""},
      {{"--name", "T-FEDCBA9876543210"}, 1, {both_b}, ""},
      {{"--name", "t-fedcba9876543210", "--prefix", "t-01"}, 0, {}, ""},
      {{"--name", "Production"}, 0, {}, ""},
      {{"--name", "t-00000000000000000000"}, 0, {}, ""},
      // A name of no test shape needs its id repeated.
      {{"--name", "acme"}, 0, {}, refusal},
      {{"--name", "acme", "--confirm-id", "x" + acme.id}, 0, {}, refusal},
      {{"--name", "acme", "--confirm-id", acme.id}, 1, {"ACME"}, ""},
  };
  for (const auto& cs : cases) {
    std::string shown;
    for (const auto& a : cs.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    RunResult r = purge(cs.args);
    // Even a refused name ends with status 0; the refusal shows only on the error stream.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, cs.err);
    std::set<std::string> got;
    size_t pos = 0;
    while ((pos = r.out.find("would delete ", pos)) != std::string::npos) {
      // 13 is the length of "would delete ", which leaves the position at the name. The name ends
      // at the two spaces before the bracket.
      pos += 13;
      got.insert(r.out.substr(pos, r.out.find("  (", pos) - pos));
    }
    EXPECT_EQ(got, std::set<std::string>(cs.removed.begin(), cs.removed.end()));
    // Five tenants are scanned whatever the options are, because selection narrows the candidates
    // and not the scan.
    EXPECT_NE(r.out.find("scanned 5 tenants; " + std::to_string(cs.candidates) + " are test-shaped\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\ndry run: " + std::to_string(cs.removed.size()) + " tenants would be removed, 0 skipped\n"),
              std::string::npos)
        << r.out;
  }
  // One comparison after the loop is enough: a write by any of the runs would still show here.
  EXPECT_EQ(c.dump(), before);
}

// A tenant with everything an account can hold, one body shared with a
// tenant that stays, and the rows the registry keeps around an account.
struct Seeded {
  admin::provision::TenantRecord gone, kept;
  std::vector<admin::provision::AccountRecord> accounts;
  admin::provision::AccountRecord carl;
  // The shared body is kept so that a test can read the staying tenant's mail back and work out
  // the one object key that must survive.
  std::string shared_body, private_object;
  // Messages of the tenant to be removed that are not expunged, which is the number the program
  // must report as purged.
  uint64_t live_messages = 0;
};

Seeded seed(ServiceCell& c) {
  Seeded s;
  s.gone = c.tenant("t-0123456789abcdef");
  s.kept = c.tenant("acme");
  auto ann = c.account(s.gone.id, "ann", "t1.test", {"ann.alias@t1.test"});
  auto bob = c.account(s.gone.id, "bob", "t1.test");
  s.carl = c.account(s.kept.id, "carl", "acme.test");
  // Ann has to come first: the check for the migration marks looks them up under the first
  // account's address.
  s.accounts = {ann, bob};
  c.domain(s.gone.id, "t1.test");
  c.domain(s.kept.id, "acme.test");
  for (const auto& a : s.accounts) {
    c.credentials(a);
    c.token(a.id, a.address, "tok-" + a.id);
  }
  c.token(s.carl.id, s.carl.address, "tok-carl");

  s.shared_body = body("shared with acme", 5000);
  s.private_object = body("ann only", 4000);
  // The same bytes are appended again below for ann. Objects are named after their content, so
  // both tenants then refer to one object, and removing one tenant must not take it from the
  // other.
  c.append(s.kept.id, s.carl.address, "INBOX", s.shared_body);
  for (int i = 0; i < 6; ++i) c.append(s.gone.id, ann.address, "INBOX", body("inline " + std::to_string(i), 300));
  const uint64_t private_uid = c.append(s.gone.id, ann.address, "INBOX", s.private_object);
  // A migration's marks are rows of the account like its mail.
  if (!test::mark_as_migrated(c.store(), s.gone.id, ann.address, "INBOX", private_uid))
    throw std::runtime_error("the marks were not bound");
  c.append(s.gone.id, ann.address, "Archive/2024", s.shared_body);
  // These two are expunged again at once. They leave the purge something to clear away that must
  // not be counted as a message.
  const uint64_t expunged = c.append(s.gone.id, ann.address, "INBOX", body("expunged object", 3000));
  const uint64_t expunged2 = c.append(s.gone.id, ann.address, "INBOX", body("expunged inline", 100));
  c.expunge(s.gone.id, ann.address, "INBOX", expunged);
  c.expunge(s.gone.id, ann.address, "INBOX", expunged2);
  for (int i = 0; i < 3; ++i) c.append(s.gone.id, bob.address, "INBOX", body("bob " + std::to_string(i), 2500));
  // Six inline messages, ann's private one, her copy of the shared body and bob's three make 11.
  // The two expunged messages, the staged upload and carl's mail are left out.
  s.live_messages = 6 + 1 + 1 + 3;
  c.collection(s.gone.id, ann.address, store::DavKind::Calendar, "home", 3);
  c.collection(s.gone.id, ann.address, store::DavKind::AddressBook, "contacts", 2);
  c.grant(s.gone.id, ann.address, "INBOX", bob.address);
  c.upload(s.gone.id, bob.address, "up1", body("staged upload", 2000), 0, 1'700'000'000'000, 1'700'000'086'400);
  return s;
}

TEST_F(TenantPurge, ApplyRemovesTheTestTenantWholeAndLeavesTheOtherReadable) {
  Seeded s = seed(c);
  // An empty audit before the run means that whatever the audit after it reports was caused by the
  // purge.
  ASSERT_EQ(c.audit(), std::vector<std::string>{});
  const int64_t counter = c.account_counter();
  const auto objects_before = c.objects();

  RunResult r = purge({"--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // With --apply the banner is missing, so two blank lines follow each other. The message total is
  // the 11 from the seed.
  EXPECT_EQ(r.out, "2 domains in the cell\n"
                   "scanned 2 tenants; 1 are test-shaped\n"
                   "protected: 1 by id, 5 by name\n"
                   "\n"
                   "\n"
                   "done: 1 tenants removed, 2 accounts, " +
                       std::to_string(s.live_messages) + " messages purged, 0 skipped\n");

  const Rows after = c.dump();
  EXPECT_EQ(keys_of(after, s.gone.id, s.accounts), std::vector<std::string>{});
  for (const std::string& token : test::migration_marks())
    EXPECT_FALSE(after.count(Keyspace::append_token(s.gone.id, s.accounts[0].address, token))) << token;
  EXPECT_FALSE(after.count(Keyspace::prov_tenant(s.gone.id)));
  EXPECT_FALSE(after.count(Keyspace::prov_tenant_name(s.gone.name)));
  EXPECT_FALSE(after.count(Keyspace::domain_index("t1.test")));
  EXPECT_FALSE(after.count(Keyspace::domain(s.gone.id, "t1.test")));
  // Ann and bob count for one each; ann's alias is not an account of its own.
  EXPECT_EQ(c.account_counter(), counter - 2);
  EXPECT_EQ(c.audit(), std::vector<std::string>{});

  // The other tenant keeps its mail, its token, its domain and the shared body.
  auto uids = c.store().list_uids(s.kept.id, s.carl.address, "INBOX");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_EQ(c.store().fetch(s.kept.id, s.carl.address, "INBOX", uids[0]), s.shared_body);
  EXPECT_TRUE(after.count(Keyspace::prov_token_prefix() + std::string(1, '\0') + "tok-carl"));
  EXPECT_TRUE(after.count(Keyspace::domain_index("acme.test")));
  // Only the shared object is left of the tenant's objects.
  const auto objects_after = c.objects();
  const std::string shared_key = store::BlobId::for_bytes(s.shared_body).object_key();
  // Comparing the whole set works both ways: the shared object must still be there, and no other
  // object, including that of a staged upload or an expunged message, may be left behind.
  EXPECT_EQ(objects_after, std::set<std::string>{shared_key});
  // Without this the check above would prove little, since a cell that had held just the shared
  // object would pass it too.
  EXPECT_GT(objects_before.size(), 1u);

  // A second run finds nothing to do.
  r = purge({"--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("done: 0 tenants removed, 0 accounts, 0 messages purged, 0 skipped\n"), std::string::npos);
  // The repeated run must leave every row as the first one left it, not merely report zero.
  EXPECT_EQ(c.dump(), after);
}

TEST_F(TenantPurge, AFailingAccountStopsItsTenantAfterThePurgedOnes) {
  auto t = c.tenant("t-0123456789abcdef");
  // The names are chosen for their order: a1 is purged, b1 fails and c1 must not be reached. The
  // third variable is called `d` because `c` is the fixture's cell.
  auto a = c.account(t.id, "a1", "t.test");
  auto b = c.account(t.id, "b1", "t.test");
  auto d = c.account(t.id, "c1", "t.test");
  c.domain(t.id, "t.test");
  for (const auto& acct : {a, b, d}) c.append(t.id, acct.address, "INBOX", body("m", 200));
  // An account whose registry id no longer leads to it cannot be fenced.
  fdb::run(c.db, [&](fdb::Transaction& tx) { tx.clear(Keyspace::prov_account_id(b.id)); });
  // Read after the row was cleared, so the only change still to come is the removal of a1.
  const int64_t counter = c.account_counter();

  RunResult r = purge({"--apply"});
  // A tenant that cannot be finished is reported as skipped and does not make the run fail.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "  t-0123456789abcdef/b1@t.test: cannot fence the account: invalid: unknown account: " + b.id +
                       "\n  t-0123456789abcdef: left fenced and re-runnable; moving on\n");
  EXPECT_NE(r.out.find("done: 0 tenants removed, 1 accounts, 1 messages purged, 1 skipped\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(c.account_counter(), counter - 1);
  EXPECT_FALSE(c.registry().account_by_id(a.id));
  // The failed account and the one after it both keep their single message, and the last one is
  // still Active, so it was not even fenced.
  EXPECT_EQ(c.store().list_uids(t.id, b.address, "INBOX").size(), 1u);
  EXPECT_EQ(c.store().list_uids(t.id, d.address, "INBOX").size(), 1u);
  EXPECT_EQ(c.registry().account_by_id(d.id)->status, admin::provision::AccountStatus::Active);
  // The tenant's row and its domain must outlive the failure, because a later run finds the tenant
  // through them.
  EXPECT_TRUE(c.get(Keyspace::prov_tenant(t.id)));
  EXPECT_TRUE(c.get(Keyspace::domain_index("t.test")));
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

TEST_F(TenantPurge, KilledMidwayThenRerunUnderCommitFailures) {
  auto t = c.tenant("t-0123456789abcdef");
  std::vector<admin::provision::AccountRecord> accounts;
  for (const char* name : {"a1", "a2", "a3"}) {
    accounts.push_back(c.account(t.id, name, "t.test"));
    // Odd numbers go to INBOX and even ones to Sent, 20 each. Every fourth message has 2000 bytes
    // instead of 300; those ten all have even numbers and so lie in Sent.
    for (int i = 0; i < 40; ++i)
      c.append(t.id, accounts.back().address, i % 2 ? "INBOX" : "Sent",
               body(std::string(name) + " " + std::to_string(i), i % 4 ? 300 : 2000));
    c.upload(t.id, accounts.back().address, "u", body(std::string("upload ") + name, 1500), 0, 1, 2);
  }
  c.domain(t.id, "t.test");
  const int64_t counter = c.account_counter();

  {
    test_support::ChildOptions o;
    o.env = c.env();
    o.capture_stdout = true;
    // Started as a child instead of through purge(), since the test has to look at the cell and
    // kill the program while it is still running.
    test_support::Child child(test::program_path(kProgram), {"--apply"}, o);
    // Kill it once the first account is fenced and partly purged.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Despite the variable's name, this is the prefix of the first account's Sent mailbox.
    const std::string inbox = Keyspace::message_uid_prefix(t.id, accounts[0].address, "Sent");
    for (;;) {
      auto left = fdb::read(c.db, [&](fdb::Transaction& tx) {
        return store::range_keys(tx, inbox, Keyspace::prefix_end(inbox), true).size();  // paged to the end
      });
      // Sent began with 20 messages, so a lower count means that the purge has begun to remove
      // them.
      if (left < 20) break;
      // Ends the test after 60 seconds if the program never gets as far as removing mail.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.kill_now();
    // Also shows that the kill came in time: a program that had already finished would have given
    // its own exit status.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  // Part of the mail is gone while the account's record is still there and marked Deleted, so the
  // fence was set before the removal and the next run can still find the account.
  EXPECT_EQ(c.registry().account_by_id(accounts[0].id)->status, admin::provision::AccountStatus::Deleted);

  // With this FoundationDB error the client cannot tell whether its commit was applied. A retried
  // step may therefore run a second time over its own result and must not count anything twice.
  RunResult r = purge({"--apply"}, {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The message total is left open because it depends on how far the killed run got. The accounts
  // must still come to 3, including the one that run had started on.
  EXPECT_NE(r.out.find("done: 1 tenants removed, 3 accounts, "), std::string::npos) << r.out;
  // Three down over both runs together: neither the kill nor a repeated commit may lower the
  // counter twice for one account.
  EXPECT_EQ(c.account_counter(), counter - 3);
  const Rows after = c.dump();
  EXPECT_EQ(keys_of(after, t.id, accounts), std::vector<std::string>{});
  EXPECT_FALSE(after.count(Keyspace::prov_tenant(t.id)));
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

// Adds a private DNS server with one name that has an address and one that has only a mail
// exchanger. Tests here must start the program with purge_here(), because purge() does not go
// through that server.
class TenantPurgeDns : public TenantPurge {
 protected:
  test::DnsPeer dns{{"--host-record=live.purge-check.org,192.0.2.10",
                     "--mx-host=mxonly.purge-check.org,mail.elsewhere.org,10"}};

  RunResult purge_here(const std::vector<std::string>& args) { return dns.run(kProgram, args, c.env()); }
};

TEST_F(TenantPurgeDns, OnlyNamesThatAreNotInDnsLetATenantGo) {
  // Checks the server's answers first, so that a wrong DNS setup is not mistaken for a wrong
  // decision by the program.
  ASSERT_TRUE(dns.getent_resolves("live.purge-check.org"));
  ASSERT_FALSE(dns.getent_resolves("mxonly.purge-check.org"));  // no address, but mail goes there
  ASSERT_FALSE(dns.getent_resolves("gone.purge-check.org"));

  struct Case {
    const char* tenant;
    std::vector<std::string> domains;
    std::string skip;  // the SKIP line's reason, empty when the tenant goes
  };
  // One domain that resolves holds back the whole tenant, even beside a reserved name. A lookup
  // that fails counts against removal as well; only a clear "no such name" or a name that needs no
  // lookup lets the tenant go.
  const std::vector<Case> cases = {
      {"t-0000000000000001", {"a.test", "live.purge-check.org"}, "resolves in public DNS"},
      {"t-0000000000000002", {"mxonly.purge-check.org"}, "resolves in public DNS"},
      {"t-0000000000000003", {"gone.purge-check.org", "z.example"}, ""},
      {"t-0000000000000004", {"x.broken.purge-check.org"},
       "could not be checked in public DNS (Temporary failure in name resolution)"},
      {"t-0000000000000005", {"192.0.2.55"}, "resolves in public DNS"},
      {"t-0000000000000006", {"SHOP.EXAMPLE", "printer.local"}, ""},
  };
  std::map<std::string, std::string> ids;
  for (const auto& cs : cases) {
    auto t = c.tenant(cs.tenant);
    ids[cs.tenant] = t.id;
    for (const auto& d : cs.domains) c.domain(t.id, d);
  }
  RunResult r = purge_here({"--apply"});
  ASSERT_EQ(r.status, 0) << r.err;
  size_t skipped = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.tenant);
    const std::string id = ids[cs.tenant];
    if (cs.skip.empty()) {
      EXPECT_FALSE(c.get(Keyspace::prov_tenant(id)));
      continue;
    }
    ++skipped;
    EXPECT_TRUE(c.get(Keyspace::prov_tenant(id)));
    std::string domain;
    // Picks the domain that the SKIP line must name. In the first case this passes over a.test and
    // leaves the live one.
    for (const auto& d : cs.domains)
      if (d.find(".test") == std::string::npos) domain = d;
    EXPECT_NE(r.err.find("SKIP  " + std::string(cs.tenant) + " (" + id + "): domain " + domain + " " + cs.skip + "\n"),
              std::string::npos)
        << r.err;
  }
  // Four of the six cases carry a reason, so 2 tenants are removed and 4 skipped.
  EXPECT_NE(r.out.find("done: 2 tenants removed, 0 accounts, 0 messages purged, " + std::to_string(skipped) +
                       " skipped\n"),
            std::string::npos)
      << r.out;
  // Special-use names and numbers were never asked about.
  const std::string asked = dns.queries();
  // The spaces on both sides make the search match a whole name and not the tail of a longer one.
  for (const char* quiet : {"a.test", "z.example", "SHOP.EXAMPLE", "shop.example", "printer.local", "192.0.2.55"})
    EXPECT_EQ(asked.find(std::string(" ") + quiet + " "), std::string::npos) << quiet;
  // This also shows that lookups are recorded at all; with an empty record the loop above would
  // pass without proving anything.
  for (const char* loud : {"live.purge-check.org", "mxonly.purge-check.org", "gone.purge-check.org"})
    EXPECT_NE(asked.find(std::string(" ") + loud + " "), std::string::npos) << loud;
}

// The limit counts the candidates taken up, not the tenants removed. The first one is refused for
// its live domain and uses up the limit of 1, so the second stays although it has no domain that
// could hold it back.
TEST_F(TenantPurgeDns, ARefusedCandidateUsesTheLimit) {
  auto t1 = c.tenant("t-0000000000000001");
  auto t2 = c.tenant("t-0000000000000002");
  // The live domain must belong to the smaller id, because candidates are taken in id order.
  const auto first = std::min(t1.id, t2.id);
  c.domain(first, "live.purge-check.org");
  RunResult r = purge_here({"--apply", "--limit", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("done: 0 tenants removed, 0 accounts, 0 messages purged, 1 skipped\n"), std::string::npos)
      << r.out;
  EXPECT_TRUE(c.get(Keyspace::prov_tenant(t1.id)));
  EXPECT_TRUE(c.get(Keyspace::prov_tenant(t2.id)));
}

}  // namespace
