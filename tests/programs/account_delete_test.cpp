// tolvin-account-delete run as a program: usage, resolution and the plan,
// the confirmation rule, a confirmed delete of a full account against a real
// S3 server, mail that arrives after the plan, and a killed run resumed
// under injected commit failures.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "store/migration_marks.hpp"
#include "service_cell.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("AccountDelete.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::RunResult;
using test::ServiceCell;
using Rows = ServiceCell::Rows;

// Seeds a ServiceCell with a tenant and an account, runs the delete program on it as a child
// process, and compares the printed text, the exit status and the stored keys with what the
// seeding implies. googletest builds the fixture anew for each test, so no state passes between
// them. Most runs go through del, which waits for the end; two tests start a Child themselves, to
// add mail while the program is paused or to kill it halfway. Several tests run the program a
// second time, because finishing an interrupted or refused delete is part of what they check.
const std::string kProgram = "tolvin-account-delete";
// The column where the option descriptions begin, used for the lines that continue one: two
// spaces, the 16 characters of "--confirm <addr>" and five spaces make 23.
const std::string kB23(23, ' ');
// Starts with a newline because the error line before it ends with its own, which together give
// the blank line between them. The text is compared exactly, so a change to the program's usage
// must be made here too.
const std::string kUsageTail = "\n"
                               "  --address <addr>     account to delete (alias or canonical)\n"
                               "  --confirm <addr>     must equal the CANONICAL address; without\n" +
                               kB23 + "it this is a dry run and nothing is touched\n" +
                               "  --keep-address       delete the data but leave the address\n" + kB23 +
                               "provisioned and fenced (status Deleted)\n"
                               "\n"
                               "Messages are removed one transaction each so blob refcounts,\n"
                               "quota and the expunge log stay correct. A range clear would leak\n"
                               "every blob this account referenced, permanently.\n";

// Builds a message of exactly size bytes, so that the tests can add up quota from the sizes they
// asked for. The same tag and size give the same bytes, and different tags give different content.
std::string body(const std::string& tag, size_t size) {
  std::string b = "Subject: " + tag + "\r\n\r\n";
  while (b.size() < size) b += tag + " ";
  // The loop may overshoot by part of a tag, so the end is cut off. A size shorter than the header
  // would cut into the header itself.
  return b.substr(0, size);
}

// Right-aligns a number in seven columns, as the plan prints it: 2300 gets three spaces in front.
// The test against 7 keeps the unsigned subtraction from wrapping for longer numbers, which are
// printed in full.
std::string n7(uint64_t n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < 7 ? 7 - s.size() : 0, ' ') + s;
}

class AccountDelete : public ::testing::Test {
 protected:
  ServiceCell c;
  admin::provision::TenantRecord t = c.tenant("acme");
  // The alias lets the tests tell the address typed from the canonical one.
  admin::provision::AccountRecord ann = c.account(t.id, "ann", "acme.test", {"ann.alias@acme.test"});

  // Runs the program to its end in the cell's environment. An entry in extra replaces the cell's
  // own entry of that name, and nullopt removes the variable from the child.
  RunResult del(const std::vector<std::string>& args, const test::EnvChanges& extra = {}) {
    auto e = c.env();
    for (const auto& [k, v] : extra) e[k] = v;
    return test::run(kProgram, args, e);
  }
  // The heading printed before the plan. The status is a parameter because ann is a copy taken at
  // setup and does not follow what a run changes in the registry.
  std::string summary(const std::string& status = "Active") {
    return "account   " + ann.address + "\n  id      " + ann.id + "\n  tenant  " + t.id + "\n  status  " + status +
           "\n  aliases ann.alias@acme.test\n";
  }
  // The plan with its four counts. Tests pass numbers worked out from their own seeding, never
  // ones read back from the program.
  static std::string plan(uint64_t mailboxes, uint64_t messages, uint64_t dav, uint64_t quota) {
    return "\nwould remove:\n  " + n7(mailboxes) + " mailboxes\n  " + n7(messages) +
           " messages (one transaction each)\n  " + n7(dav) + " DAV collections\n  " + n7(quota) +
           " bytes of quota to settle\n";
  }
  // Keys of the account, its registry rows included.
  std::vector<std::string> keys_of(const Rows& rows, const admin::provision::AccountRecord& a) {
    // Lists what is left of an account in a dump; an empty result means it is gone. The zero byte
    // closes the address in the prefix, so a longer address that begins the same way is not
    // counted.
    std::vector<std::string> out;
    for (const auto& [k, v] : ServiceCell::under(rows, Keyspace::account(a.tenant_id, a.address) + '\0'))
      out.push_back(k);
    // The registry rows do not share the account's prefix, so they are looked up one by one under
    // their exact keys.
    for (const std::string& key : {Keyspace::prov_addr(a.address), Keyspace::prov_account(a.tenant_id, a.address),
                                   Keyspace::prov_account_id(a.id), Keyspace::prov_cred(a.id)})
      if (rows.count(key)) out.push_back(key);
    for (const auto& al : a.aliases)
      if (rows.count(Keyspace::prov_addr(al))) out.push_back(Keyspace::prov_addr(al));
    return out;
  }
};

// Bad command lines end with status 2, the reason and the usage on standard error, and nothing on
// standard output.
TEST_F(AccountDelete, Usage) {
  // An --address at the end with no value reads as a missing one. A second --confirm is refused
  // even though the first is correct, so no choice is made between them.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "--address is required"},
           {{"--confirm", "x@y", "--address"}, "--address is required"},
           {{"--address", "ann@acme.test", "--confirm", "ann@acme.test", "--confirm", "x@y"},
            "--confirm is given more than once"},
           {{"--address", "  nobody "}, "--address must be an email address"}}) {
    RunResult r = del(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "tolvin-account-delete: " + message + "\n" + kUsageTail);
    EXPECT_EQ(r.out, "");
  }
}

// Runs that must change nothing: the dry run by alias and by canonical address, a --confirm
// without a value, a confirmation that does not match, and an unknown account.
TEST_F(AccountDelete, ResolutionPlanAndTheConfirmationRule) {
  c.append(t.id, ann.address, "INBOX", body("one", 300));
  c.append(t.id, ann.address, "Sent", body("two", 2000));
  c.collection(t.id, ann.address, store::DavKind::AddressBook, "contacts", 1);
  // The two bodies, 300 + 2000 bytes; the address book adds nothing.
  const uint64_t quota = 2300;
  const Rows before = c.dump();

  // Spaces and capitals are accepted on input, and the alias is printed back trimmed and in lower
  // case.
  RunResult r = del({"--address", "  ANN.Alias@ACME.test "});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, summary() + "  (resolved from alias ann.alias@acme.test)\n" + plan(2, 2, 1, quota) +
                       "\nDRY RUN \xE2\x80\x94 nothing was changed.\nTo proceed: --confirm " + ann.address + "\n");
  r = del({"--address", ann.address, "--keep-address"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("resolved from alias"), std::string::npos);
  // --confirm with no address after it is refused, not a dry run.
  r = del({"--address", ann.address, "--keep-address", "--confirm"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("tolvin-account-delete: --confirm needs a value\n")) << r.err;

  // The alias leads to this very account, yet it does not count as confirmation. The status is 1
  // rather than 2, because the command line itself is well formed.
  r = del({"--address", ann.address, "--confirm", "ann.alias@acme.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "\n--confirm does not match the canonical address.\n  expected: " + ann.address +
                       "\n  given:    ann.alias@acme.test\nNothing was changed.\n");
  // Comparing complete dumps catches a stray write under any key, not just under this account's.
  EXPECT_EQ(c.dump(), before);

  for (const std::string& who : {std::string("nobody@acme.test")}) {
    r = del({"--address", who});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "no such account: " + who + "\n");
  }
  EXPECT_EQ(c.dump(), before);
}

// Gives the account something of each kind the program reports on, deletes it, and checks both
// that nothing of it is left and that its neighbour bob is untouched.
TEST_F(AccountDelete, AConfirmedDeleteRemovesTheAccountExactly) {
  auto bob = c.account(t.id, "bob", "acme.test");
  c.credentials(ann);
  c.token(ann.id, ann.address, "tok-ann");
  // Stored for both bob and ann with identical bytes. Deleting ann must give up her reference
  // without taking the content from bob, which the fetch near the end checks.
  const std::string shared = body("shared with bob", 3000);
  c.append(t.id, bob.address, "INBOX", shared);
  for (int i = 0; i < 4; ++i) c.append(t.id, ann.address, "INBOX", body("inline " + std::to_string(i), 200));
  c.append(t.id, ann.address, "INBOX", shared);
  const uint64_t archived = c.append(t.id, ann.address, "Archive", body("ann's object", 5000));
  // A migration's marks go with the account's keys.
  ASSERT_TRUE(test::mark_as_migrated(c.store(), t.id, ann.address, "Archive", archived));
  // Expunged before the run, so it appears as the one recoverable-deletion record and not among
  // the messages or the quota of the plan.
  const uint64_t gone = c.append(t.id, ann.address, "INBOX", body("expunged", 4000));
  c.expunge(t.id, ann.address, "INBOX", gone);
  c.collection(t.id, ann.address, store::DavKind::Calendar, "home", 2);
  c.collection(t.id, ann.address, store::DavKind::AddressBook, "contacts", 1);
  c.upload(t.id, ann.address, "u1", body("staged", 1500), 0, 1, 2);
  // 513 mailboxes of others shared with ann, and 130 grants of her INBOX.
  fdb::run(c.db, [&](fdb::Transaction& tx) {
    // Each grant is two rows, one with the mailbox's owner and one with the account it is shared
    // with. Both are written, so that the delete has to clear the side that lies outside ann's own
    // keys.
    for (int i = 0; i < 513; ++i) {
      const std::string box = "Box" + std::to_string(i);
      tx.set(Keyspace::mailbox_acl(t.id, bob.address, box, ann.address), "{}");
      tx.set(Keyspace::shared_with(t.id, ann.address, bob.address, box), "");
    }
    for (int i = 0; i < 130; ++i) {
      const std::string g = "g" + std::to_string(i) + "@acme.test";
      tx.set(Keyspace::mailbox_acl(t.id, ann.address, "INBOX", g), "{}");
      tx.set(Keyspace::shared_with(t.id, g, ann.address, "INBOX"), "");
    }
  });
  // The audit must be clean before the run; otherwise a finding afterwards could not be blamed on
  // the delete.
  ASSERT_EQ(c.audit(), std::vector<std::string>{});
  const int64_t counter = c.account_counter();

  // The space before the address in --confirm is deliberate: it must still match.
  RunResult r = del({"--address", ann.address, "--confirm", " " + ann.address});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Six messages are the four small ones, the shared one and the archived one. The quota is 800 +
  // 3000 + 5000 + 1500 = 10300 bytes, so the staged upload counts towards it and the expunged
  // message does not.
  EXPECT_EQ(r.out, summary() + plan(2, 6, 2, 200 * 4 + 3000 + 5000 + 1500) +
                       "\n"
                       "fenced   status -> Deleted (mail refused, login refused)\n"
                       "revoked  recovery and password-reset tokens\n"
                       "purged   Archive: 1 messages\n"
                       "purged   INBOX: 5 messages\n"
                       "released 1 recoverable-deletion record(s)\n"
                       "released 1 staged upload(s)\n"
                       "revoked  513 grant(s) made to this account\n"
                       "revoked  130 grant(s) made by this account\n"
                       "removed  DAV Calendar/home\n"
                       "removed  DAV AddressBook/contacts\n"
                       "cleared  residual account keyspace\n"
                       "removed  provisioning rows (address, aliases, id, credentials)\n"
                       "\n"
                       "done     " +
                       ann.address + ": 6 messages, 2 DAV collections\n");
  const Rows after = c.dump();
  EXPECT_EQ(keys_of(after, ann), std::vector<std::string>{});
  for (const std::string& token : test::migration_marks())
    EXPECT_FALSE(after.count(Keyspace::append_token(t.id, ann.address, token))) << token;
  // One of bob's mailboxes stands in for the 513: his side of the grant must be gone, although it
  // lies under his account.
  EXPECT_TRUE(ServiceCell::under(after, Keyspace::mailbox_acl_prefix(t.id, bob.address, "Box1")).empty());
  // Steps of 43 look at g0, g43, g86 and g129, so the first and the last grant are both among the
  // samples.
  for (int i = 0; i < 130; i += 43)
    EXPECT_FALSE(after.count(Keyspace::shared_with(t.id, "g" + std::to_string(i) + "@acme.test", ann.address, "INBOX")));
  EXPECT_EQ(c.account_counter(), counter - 1);
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
  // Bob's copy must still be listed and read back byte for byte.
  auto uids = c.store().list_uids(t.id, bob.address, "INBOX");
  ASSERT_EQ(uids.size(), 1u);
  EXPECT_EQ(c.store().fetch(t.id, bob.address, "INBOX", uids[0]), shared);

  r = del({"--address", ann.address});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "no such account: " + ann.address + "\n");
}

// With --keep-address the data goes but the registry rows stay, and a later run without the flag
// finishes the job.
TEST_F(AccountDelete, KeepAddressLeavesTheRegistryRowsFenced) {
  c.append(t.id, ann.address, "INBOX", body("one", 300));
  c.append(t.id, ann.address, "INBOX", body("two", 300));
  const int64_t counter = c.account_counter();
  RunResult r = del({"--address", ann.address, "--confirm", ann.address, "--keep-address"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("cleared  residual account keyspace\n"
                              "\n"
                              "KEPT     provisioning rows (--keep-address); status stays Deleted.\n"
                              "done     " +
                              ann.address + ": 2 messages removed.\n"))
      << r.out;
  // The account still has its rows, so it is still counted.
  EXPECT_EQ(c.account_counter(), counter);
  // Looked up through the alias, which shows that the alias row was kept along with the canonical
  // one.
  EXPECT_EQ(c.registry().account_by_address("ann.alias@acme.test")->status, admin::provision::AccountStatus::Deleted);
  const Rows after = c.dump();
  EXPECT_TRUE(ServiceCell::under(after, Keyspace::account(t.id, ann.address) + '\0').empty());

  // A later run finds an empty plan and, without the flag, removes the rows.
  r = del({"--address", ann.address, "--confirm", ann.address});
  ASSERT_EQ(r.status, 0) << r.err;
  // The account can still be found, now as Deleted, and all four counts are zero because the first
  // run removed the data.
  EXPECT_NE(r.out.find(summary("Deleted") + plan(0, 0, 0, 0)), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("removed  provisioning rows (address, aliases, id, credentials)\n\ndone     " +
                              ann.address + ": 0 messages, 0 DAV collections\n"))
      << r.out;
  // The counter falls with the registry rows, so the drop comes in this second run and is exactly
  // one.
  EXPECT_EQ(c.account_counter(), counter - 1);
}

#ifndef TOLVIN_TEST_HOOKS
// A build without the test hooks ignores the stop point: the program runs
// through it to the end.
TEST_F(AccountDelete, ABuildWithoutTestHooksRunsThroughTheStopPoint) {
  // Three ordinary messages give the run real work after the point where a build with hooks would
  // pause. Were the stop honoured here, del would wait until its timeout and the status check
  // would fail.
  for (int i = 0; i < 3; ++i) c.append(t.id, ann.address, "INBOX", body("m" + std::to_string(i), 300));
  const RunResult r =
      del({"--address", ann.address, "--confirm", ann.address}, {{"TOLVIN_TEST_STOP_AT", "account-delete.planned"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("done     " + ann.address + ": 3 messages, 0 DAV collections\n")) << r.out;
}
#endif

// Mail stored between the plan and the purge must survive the first run: the program purges what
// it planned, then ends with status 1 instead of clearing the account's range over the newcomer.
TEST_F(AccountDelete, MailAfterThePlanBlocksTheRangeClearUntilARerun) {
#ifndef TOLVIN_TEST_HOOKS
  // Skipping returns from the test, so the wait for a stopped child below is not reached in a
  // build that cannot stop.
  GTEST_SKIP() << "this build has no test stop points (TOLVIN_TEST_HOOKS is off)";
#endif
  constexpr int kPlanned = 20;
  for (int i = 0; i < kPlanned; ++i) c.append(t.id, ann.address, "INBOX", body("m" + std::to_string(i), 300));
  // A Child is used here instead of del, because the test has to act while the program is still
  // running.
  test_support::ChildOptions o;
  o.env = c.env();
  o.env["TOLVIN_TEST_STOP_AT"] = "account-delete.planned";
  o.capture_stdout = true;
  std::string out;
  // A value no exit status has, so a run that was never waited for cannot pass for a result.
  int status = -1;
  {
    test_support::Child child(test::program_path(kProgram), {"--address", ann.address, "--confirm", ann.address}, o);
    // The program holds still once its plan is printed; a message stored
    // now is not in the plan.
    ASSERT_TRUE(child.wait_stopped());
    c.append(t.id, ann.address, "INBOX", body("late", 700));
    child.resume();
    // The output is read to its end before the wait, since a child blocked on a full pipe would
    // never exit.
    out = child.output();
    status = child.wait();
  }
  // The printed plan still shows 20 messages and 6000 bytes: it was made before the late one
  // arrived.
  EXPECT_NE(out.find(plan(1, kPlanned, 0, 300 * kPlanned)), std::string::npos) << out;
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("purged   INBOX: " + std::to_string(kPlanned) + " messages\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("cleared"), std::string::npos) << out;
  // The late message is the one left, neither purged nor wiped by a range clear.
  EXPECT_EQ(c.store().list_uids(t.id, ann.address, "INBOX").size(), 1u);

  RunResult r = del({"--address", ann.address, "--confirm", ann.address});
  ASSERT_EQ(r.status, 0) << r.err;
  // The second run plans afresh and finds just the late message, with its 700 bytes.
  EXPECT_NE(r.out.find(plan(1, 1, 0, 700)), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("done     " + ann.address + ": 1 messages, 0 DAV collections\n")) << r.out;
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

// A recovery record that cannot be released must stop the range clear, and the refusal must count
// it.
TEST_F(AccountDelete, TheRefusalNamesWhatRemains) {
  c.append(t.id, ann.address, "INBOX", body("m", 300));
  // Written straight to the store as bytes that are not a valid record, so the release step has
  // something it cannot get rid of.
  c.put(Keyspace::undelete(t.id, ann.address, 5, 9), "\x02not a record");
  RunResult r = del({"--address", ann.address, "--confirm", ann.address});
  EXPECT_EQ(r.status, 1);
  // The ordinary message was purged before the refusal, hence 0 messages and 0 bytes beside the
  // one record.
  EXPECT_EQ(r.err, "\nREFUSING the range clear: 0 messages, 0 bytes of quota, 1 recovery records and 0 staged "
                   "uploads remain.\nClearing now would strand their blob refcounts permanently. The account is "
                   "fenced; investigate, then re-run.\n");
  // Had the range been cleared after all, this key would have gone with it.
  EXPECT_TRUE(c.get(Keyspace::undelete(t.id, ann.address, 5, 9)));
}

// Commits that land and report an unknown result: a retried release finds
// its message gone. Without a grace no object of the account is left behind,
// nor a marker waiting for a sweep.
TEST_F(AccountDelete, CommitsReportedUnknownLeaveNoObjectNorMarker) {
  for (int i = 0; i < 24; ++i) c.append(t.id, ann.address, "INBOX", body("big" + std::to_string(i), 2500));
  const auto before = c.objects().size();
  // Makes sure the bodies really are stored as objects; were they kept inline, the checks below
  // would have nothing to measure.
  ASSERT_GE(before, 24u);
  // Three commits in ten report an unknown result, on top of the faults of the run itself. nullopt
  // removes the grace variable from the child, so freed objects are deleted at once.
  RunResult r = del({"--address", ann.address, "--confirm", ann.address},
                    {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.3")},
                     {"TOLVIN_BLOB_GC_GRACE_SECS", std::nullopt}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ServiceCell::under(c.dump(), Keyspace::blob_gc_prefix()).size(), 0u);
  // Exactly the 24 objects of this account are gone: a release lost in a retry would leave more
  // behind.
  EXPECT_EQ(c.objects().size(), before - 24);
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

// Kills the program in the middle of its purge, then checks that a second run completes the delete
// with the counts still right.
TEST_F(AccountDelete, KilledWhilePurgingThenRerunUnderCommitFailures) {
  // Every third body, starting with the first, has 2500 bytes and the rest 300, so the purge meets
  // 27 larger and 53 smaller messages.
  for (int i = 0; i < 80; ++i)
    c.append(t.id, ann.address, "INBOX", body("m" + std::to_string(i), i % 3 ? 300 : 2500));
  // Expunges UIDs 1 to 4, the first four stored, which leaves 76 messages in the mailbox and
  // recovery records for the rerun to release.
  for (int i = 0; i < 4; ++i) c.expunge(t.id, ann.address, "INBOX", static_cast<uint64_t>(i + 1));
  const int64_t counter = c.account_counter();
  {
    test_support::ChildOptions o;
    o.env = c.env();
    o.capture_stdout = true;
    test_support::Child child(test::program_path(kProgram), {"--address", ann.address, "--confirm", ann.address}, o);
    const std::string inbox = Keyspace::message_uid_prefix(t.id, ann.address, "INBOX");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Watches the message keys from outside until the purge is clearly under way. From 76
    // messages, fewer than 60 left means at least 17 are already gone.
    for (;;) {
      auto left = fdb::read(c.db, [&](fdb::Transaction& tx) {
        return tx.get_range(inbox, Keyspace::prefix_end(inbox)).get().kvs.size();
      });
      if (left < 60) break;
      // A purge that makes no progress fails the test after a minute instead of looping forever.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.kill_now();
    // 128 plus the signal number shows that the program died from the kill and had not finished by
    // itself.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  RunResult r = del({"--address", ann.address, "--confirm", ann.address},
                    {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Down by exactly one, although two runs and repeated commits worked on the same account: a
  // retry must not count the removal twice.
  EXPECT_EQ(c.account_counter(), counter - 1);
  EXPECT_EQ(keys_of(c.dump(), ann), std::vector<std::string>{});
  EXPECT_EQ(c.audit(), std::vector<std::string>{});
}

}  // namespace
