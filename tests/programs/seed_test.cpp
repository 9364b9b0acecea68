// tolvin-seed run as a program on a scratch-marked embedded cell and a real
// S3 server: accounts, passwords and generated messages read back through the
// store, their bodies in the bucket, and the refusals that write nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/cell_audit.hpp"
#include "admin_cell.hpp"
#include "child.hpp"
#include "faults.hpp"
#include "program_s3.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/store/scratch.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: it looks at the embedded cell's name.
TOLVIN_NOT_ON_CLUSTER("Seed.PlanLineThenRefusalOnACellNotMarkedScratch");

namespace tolvin::test {
namespace {

using store::Keyspace;

// Name handed to run() and program_path(), which start the built binary, so these tests see just
// its exit status, its output and what it leaves in the stores.
const std::string kProgram = "tolvin-seed";
// Also searched for in the program's stderr, so it has to be text that no ordinary message would
// contain.
const std::string kPassword = "seeded accounts' secret";

// Fixture that runs the program as a child and then inspects the same embedded cell and bucket
// from the test process. A test that expects writes must call mark_scratch() first, because the
// program refuses a cell whose marker is not "scratch".
class Seed : public AdminCell {
 protected:
  // Must stay declared before blob_config: members are initialised in declaration order, and the
  // next initialiser reads this name.
  std::string bucket = fresh_bucket("seed");
  store::BlobConfig blob_config{shared_s3().config(bucket)};
  std::string password_file = scratch / "password";

  // The mode is narrowed after the write because the program refuses a password file that group or
  // others may read; left to the umask, the runs through seed() could fail for that reason alone.
  void SetUp() override {
    write_file(password_file, kPassword + "\n");
    ::chmod(password_file.c_str(), 0600);
  }
  void mark_scratch() { put(std::string(store::scratch::kMarkerKey), "scratch"); }
  // The bucket settings are added here, so the program and the store() handle below work on the
  // same bucket.
  EnvChanges seed_env(const EnvChanges& extra = {}) const {
    EnvChanges e = env(extra);
    add_s3_env(e, blob_config);
    return e;
  }
  // Appends the good password file to whatever the test passes. A test that needs another file, or
  // none, calls run() with seed_env() itself.
  RunResult seed(std::vector<std::string> args, const EnvChanges& extra = {}) {
    args.insert(args.end(), {"--password-file", password_file});
    return run(kProgram, args, seed_env(extra));
  }
  // A handle of the test's own on the same cell and bucket, so results are read back from what was
  // stored and not from what the program reported.
  store::Store store() { return store::Store(db, store::BlobStore::connect(blob_config)); }
  // A tenant that does not exist yet gives an empty string instead of a failure, which lets the
  // kill test poll while the program is still starting.
  std::string tenant_id(const std::string& name = "LoadTest") { return registry.tenant_id_by_name(name).value_or(""); }
  static std::string plan(const std::string& middle) { return "seed: " + middle + "\n"; }
};

// The result is a regular expression, not literal text: the elapsed seconds vary, so they are
// matched as \d+. For (50, 150, 0) it matches "done: 50 accounts, 150 messages, 0 errors in 3s".
// Callers put a newline before it and $ after it, which makes it the last whole line of stderr.
std::string summary_shape(uint64_t accounts, uint64_t messages, uint64_t errors) {
  return "done: " + std::to_string(accounts) + " accounts, " + std::to_string(messages) + " messages, " +
         std::to_string(errors) + " errors in \\d+s\n";
}

// The plan line is printed before the marker is checked, so a refused run still shows how the
// options were read. That is what allows plans of terabytes to be tested here without storing
// anything.
TEST_F(Seed, PlanLineThenRefusalOnACellNotMarkedScratch) {
  // The UTF-8 bytes of the multiplication sign, with the blanks that the plan line has around it.
  const std::string x = " \xC3\x97 ";
  struct Case {
    std::vector<std::string> args;
    std::string plan;
  };
  // The size shown is bytes per mailbox divided by messages: 1300000 / 20 = 65000, and 1000000 x
  // 20 x 65000 bytes = 1300.0 GB, in decimal units. The cases also pin the limits. 1000 / 20 = 50
  // is raised to 256, giving 5.1 GB; zero messages divide by one, not by zero; concurrency 0
  // becomes 1 and 100000 becomes 1024. The last case has a total far beyond 32 bits.
  const std::vector<Case> cases = {
      {{"--mailboxes", "1000000"}, "1000000 mailboxes (from 0)" + x + "20 msgs" + x +
                                       "~65000B = ~1300.0 GB blobs, tenant=LoadTest domain=loadtest.local conc=512"},
      {{"--mailboxes", "1000000", "--profile", "nvme_2tb"},
       "1000000 mailboxes (from 0)" + x + "20 msgs" + x +
           "~30000B = ~600.0 GB blobs, tenant=LoadTest domain=loadtest.local conc=512"},
      {{"--mailboxes", "1000000", "--bytes-per-mailbox", "1000"},
       "1000000 mailboxes (from 0)" + x + "20 msgs" + x +
           "~256B = ~5.1 GB blobs, tenant=LoadTest domain=loadtest.local conc=512"},
      {{"--mailboxes", "1000000", "--msgs-per-mailbox", "0"},
       "1000000 mailboxes (from 0)" + x + "0 msgs" + x +
           "~1300000B = ~0.0 GB blobs, tenant=LoadTest domain=loadtest.local conc=512"},
      {{"--mailboxes", "+25", "--start-index", "7", "--tenant", "T", "--domain", "d.example"},
       "25 mailboxes (from 7)" + x + "20 msgs" + x + "~65000B = ~0.0 GB blobs, tenant=T domain=d.example conc=512"},
      {{"--mailboxes", "1000000", "--concurrency", "0"},
       "1000000 mailboxes (from 0)" + x + "20 msgs" + x +
           "~65000B = ~1300.0 GB blobs, tenant=LoadTest domain=loadtest.local conc=1"},
      {{"--concurrency", "100000", "--mailboxes", "4000000000"},
       "4000000000 mailboxes (from 0)" + x + "20 msgs" + x +
           "~65000B = ~5200000.0 GB blobs, tenant=LoadTest domain=loadtest.local conc=1024"},
  };
  // A marker that is set but wrong, so that the refusal has a value to quote; the unset marker is
  // tried separately at the end.
  put(std::string(store::scratch::kMarkerKey), "production");
  const Rows before = dump();
  // No plan at all without a number of mailboxes, a number that does not
  // read, or a profile that is not one: never a default of a million.
  for (const auto& [args, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{}, "--mailboxes is required"},
           {{"--mailboxes", "abc"}, "--mailboxes must be a whole number, got \"abc\""},
           {{"--mailboxes", "5", "--start-index", "-5"}, "--start-index must be a whole number, got \"-5\""},
           {{"--mailboxes", "5", "--profile"}, "--profile needs a value"},
           {{"--mailboxes", "5", "--profile", "bogus"}, "--profile must be nvme_2tb or nvme_8tb, got \"bogus\""},
           {{"--mailboxes", "5", "--mailboxes", "6"}, "--mailboxes is given more than once"}}) {
    // seed() adds --password-file after these arguments, so in the case that ends in --profile
    // another option follows directly. The expected "needs a value" shows that an option name is
    // not swallowed as the value.
    auto r = seed(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(r.err.starts_with(problem + "\nusage: tolvin-seed ")) << r.err;
  }
  for (const auto& c : cases) {
    auto r = seed(c.args);
    // Status 1 is a refusal after a well-formed command line; the malformed ones above end with 2.
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    // A prefix test, so it also fails if anything is printed ahead of the plan.
    EXPECT_TRUE(r.err.starts_with(plan(c.plan))) << r.err;
    EXPECT_NE(r.err.find("refusing to seed embedded:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("its cluster-role marker is \"production\", not \"scratch\"; nothing was written"),
              std::string::npos)
        << r.err;
  }
  // Removing the marker altogether must be refused too: a missing marker does not count as
  // permission, and the message names it as unset.
  fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(std::string(store::scratch::kMarkerKey)); });
  auto r = seed({"--mailboxes", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("its cluster-role marker is unset"), std::string::npos) << r.err;
  // Neither the cell nor the bucket was touched.
  Rows after = dump();
  // Holds when all remaining rows lie under \xff, the prefix FoundationDB keeps for its system
  // keys, so a single tenant or account row would break it.
  EXPECT_EQ(after, under(after, "\xff"));
  EXPECT_TRUE(store::audit::bucket_keys(shared_s3(), bucket).empty());
}

// The cell is marked scratch here, so the marker cannot be what stops these runs; each one has to
// fail on its password source.
TEST_F(Seed, SecretsNeverComeFromArguments) {
  mark_scratch();
  // Holds the same good password as the regular file, which leaves the mode as the one reason to
  // refuse it.
  const std::string open_file = scratch / "readable";
  write_file(open_file, kPassword + "\n");
  ::chmod(open_file.c_str(), 0644);
  const Rows before = dump();
  struct Case {
    std::vector<std::string> args;
    std::string err_part;
  };
  const std::vector<Case> cases = {
      {{"--mailboxes", "1", "--password", "hunter2hunter2"}, "takes no password as an argument"},
      {{"--mailboxes", "1", "--password=hunter2hunter2"}, "takes no password as an argument"},
      {{"--mailboxes", "1", "--password-file", open_file}, "group or others may read it"},
      {{"--mailboxes", "1", "--password-file", scratch / "absent"}, "cannot use the password file"},
      {{"--mailboxes", "1"}, "needs the password of the accounts it creates"},
  };
  for (const auto& c : cases) {
    // Calls run() directly because seed() would append a valid password file, and the last case
    // must have none.
    auto r = run(kProgram, c.args, seed_env());
    EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("seed: "), std::string::npos) << r.err;  // before the plan line
    // Both spellings of the option carry this text, so a message that echoed the offending
    // argument would be caught in either form.
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
  }
  // The snapshot was taken after the marker was put, so the two dumps must match exactly, marker
  // included.
  EXPECT_EQ(dump(), before);
}

TEST_F(Seed, ZeroMailboxesEndsAtOnce) {
  mark_scratch();
  auto r = seed({"--mailboxes", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading newline requires a line before the summary, so the plan is still printed. The 0s
  // is literal here, unlike in summary_shape(): with nothing to do the run has to end within its
  // first second.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\ndone: 0 accounts, 0 messages, 0 errors in 0s\n$"))) << r.err;
}

TEST_F(Seed, AccountsPasswordsAndMessagesInTheBucket) {
  mark_scratch();
  // With inlining off even these small bodies must go to the bucket, which makes the object
  // comparison below complete. The cell id is read back as the tenant's home cell.
  const EnvChanges off{{"TOLVIN_BLOB_INLINE_MAX", "off"}, {"TOLVIN_CELL_ID", "cell-7"}};
  // Gives user10 to user59, three messages each: 150 in all, at 3000 / 3 = 1000 bytes asked for
  // per message.
  const std::vector<std::string> args{"--mailboxes", "50", "--msgs-per-mailbox", "3", "--bytes-per-mailbox", "3000",
                                      "--concurrency", "16", "--start-index", "10"};
  auto r = seed(args, off);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + summary_shape(50, 150, 0) + "$"))) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find(kPassword), std::string::npos);

  const std::string tenant = tenant_id();
  ASSERT_FALSE(tenant.empty());
  EXPECT_EQ(registry.get_tenant(tenant)->home_cell, "cell-7");
  EXPECT_EQ(registry.account_count(), 50u);
  store::Store s = store();
  std::set<std::string> objects;
  uint64_t bytes = 0;
  for (int i = 10; i < 60; ++i) {
    const std::string address = "user" + std::to_string(i) + "@loadtest.local";
    auto account = registry.account_by_address(address);
    ASSERT_TRUE(account) << address;
    auto cred = get(Keyspace::prov_cred(account->id));
    ASSERT_TRUE(cred) << address;
    // What is stored is an Argon2id hash in its usual text form. The prefix pins the cost settings
    // as well, so a change of them in the registry has to be made here too.
    EXPECT_TRUE(cred->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *cred;
    EXPECT_EQ(s.list_uids(tenant, address, "INBOX"), (std::vector<uint64_t>{1, 2, 3})) << address;
    uint64_t quota = 0;
    for (uint64_t uid = 1; uid <= 3; ++uid) {
      auto rec = s.message_record(tenant, address, "INBOX", uid);
      ASSERT_TRUE(rec);
      // Gathers the object key behind each record. Comparing this set with the bucket's keys later
      // finds both a record without its object and an object without a record.
      objects.insert(store::BlobId(rec->blob_id).object_key());
      quota += rec->size;
    }
    // The stored counter must equal the sum of the record sizes, so an append that missed the
    // counter or raised it twice shows up here.
    EXPECT_EQ(s.quota_used(tenant, address), quota);
    bytes += quota;
  }
  // Every body went to the bucket, each under the name of its own hash.
  EXPECT_EQ(store::audit::bucket_keys(shared_s3(), bucket), objects);
  EXPECT_TRUE(store::audit::misnamed_objects(shared_s3(), bucket).empty());
  EXPECT_EQ(store::audit::check(db, s, shared_s3(), bucket), std::vector<std::string>{});
  // Meters are kept by day, counted from the Unix epoch. The range starts a day early because a
  // run begun just before midnight UTC has part of its counts under the previous day.
  const uint64_t today = static_cast<uint64_t>(std::time(nullptr)) / 86400;
  uint64_t msgs_in = 0, bytes_in = 0;
  for (auto [day, n] : s.list_meters(tenant, store::meter::MeterKind::MsgsIn, today - 1, today + 1)) msgs_in += n;
  for (auto [day, n] : s.list_meters(tenant, store::meter::MeterKind::BytesIn, today - 1, today + 1)) bytes_in += n;
  EXPECT_EQ(msgs_in, 150u);
  EXPECT_EQ(bytes_in, bytes);

  // The messages parse as mail and say whose they are.
  std::string listing;
  // Samples both ends of the seeded range, 10 and 59, and one index between. The second loop uses
  // the same order, since the parsed lines are matched by position.
  for (int i : {10, 33, 59})
    for (uint64_t uid = 1; uid <= 3; ++uid) {
      auto body = s.fetch(tenant, "user" + std::to_string(i) + "@loadtest.local", "INBOX", uid);
      ASSERT_TRUE(body);
      const std::string path = scratch / ("m" + std::to_string(i) + "-" + std::to_string(uid));
      write_file(path, *body);
      // The script splits its input on white space, so these paths must contain none.
      listing += path + "\n";
    }
  test_support::RunOptions o;
  o.stdin_data = listing;
  // Python's email package serves as a parser independent of the program. It prints one line per
  // message; the trailing word count is there for reading and is not compared.
  auto parsed = test_support::run_to_end(
      {"python3", "-c",
       "import sys, email, email.policy\n"
       "for p in sys.stdin.read().split():\n"
       "    m = email.message_from_bytes(open(p, 'rb').read(), policy=email.policy.default)\n"
       "    print(m['Subject'], m['Message-ID'], m['To'], m.get_content_type(), len(m.get_payload().split()))\n"},
      o);
  ASSERT_EQ(parsed.status, 0) << parsed.err;
  std::istringstream lines(parsed.out);
  std::string line;
  for (int i : {10, 33, 59})
    for (int m = 0; m < 3; ++m) {
      ASSERT_TRUE(std::getline(lines, line));
      const std::string a = std::to_string(i), n = std::to_string(m);
      EXPECT_TRUE(line.starts_with("seed " + a + "/" + n + " <" + a + "." + n +
                                   "@tolvin-seed> user" + a + "@loadtest.local text/plain "))
          << line;
    }

  // A second run creates nothing and doubles every INBOX; passwords stay.
  const auto cred_before = get(Keyspace::prov_cred(registry.account_by_address("user10@loadtest.local")->id));
  r = seed(args, off);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + summary_shape(0, 150, 0) + "$"))) << r.err;
  EXPECT_EQ(registry.account_count(), 50u);
  // The new messages continue the UID sequence instead of starting again or leaving a gap.
  EXPECT_EQ(s.list_uids(tenant, "user59@loadtest.local", "INBOX"), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(get(Keyspace::prov_cred(registry.account_by_address("user10@loadtest.local")->id)), cred_before);
  EXPECT_EQ(store::audit::check(db, s, shared_s3(), bucket), std::vector<std::string>{});
}

TEST_F(Seed, InlineBodiesAndAnUpperCaseDomain) {
  mark_scratch();
  // No inline limit is passed here, so bodies of 4000 / 2 = 2000 bytes are expected to stay in the
  // cell under the setting the program runs with.
  auto r = seed({"--mailboxes", "4", "--msgs-per-mailbox", "2", "--bytes-per-mailbox", "4000", "--domain",
                 "Load.EXAMPLE", "--tenant", "Mixed"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + summary_shape(4, 8, 0) + "$"))) << r.err;
  const std::string tenant = tenant_id("Mixed");
  store::Store s = store();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(s.message_count(tenant, "user" + std::to_string(i) + "@load.example", "INBOX"), 2u);
  // No mail under a spelling no account has, and no body left the cell.
  for (const auto& [k, v] : dump()) EXPECT_EQ(k.find("Load.EXAMPLE"), std::string::npos);
  EXPECT_TRUE(store::audit::bucket_keys(shared_s3(), bucket).empty());
  EXPECT_EQ(store::audit::check(db, s, shared_s3(), bucket), std::vector<std::string>{});
}

TEST_F(Seed, FailuresAreCountedAndEndTheRunWithStatusOne) {
  mark_scratch();
  // A domain the registry refuses: no account, so nothing is delivered.
  auto r = seed({"--mailboxes", "3", "--msgs-per-mailbox", "2", "--domain", ""});
  EXPECT_EQ(r.status, 1) << r.err;
  // Three errors for three mailboxes: a failed account is counted once, and its two undelivered
  // messages add nothing.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + summary_shape(0, 0, 3) + "$"))) << r.err;
  for (const auto& [k, v] : dump()) EXPECT_FALSE(k.starts_with(Keyspace::tenant_root(tenant_id())));

  // A password the registry refuses: the accounts exist without one, and the
  // run says so.
  const std::string short_file = scratch / "short";
  write_file(short_file, "seven77\n");
  ::chmod(short_file.c_str(), 0600);
  r = run(kProgram, {"--mailboxes", "2", "--msgs-per-mailbox", "1", "--password-file", short_file}, seed_env());
  EXPECT_EQ(r.status, 1) << r.err;
  // Each of the two accounts is created and gets its message, and each refused password counts as
  // one error. That is enough for status 1 although mail was delivered.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + summary_shape(2, 2, 2) + "$"))) << r.err;
  auto account = registry.account_by_address("user0@loadtest.local");
  ASSERT_TRUE(account);
  EXPECT_FALSE(get(Keyspace::prov_cred(account->id)));
}

TEST_F(Seed, UnknownCommitResultsLeaveExactCounts) {
  mark_scratch();
  // commit_unknown_result means that a commit may or may not have been applied. A plain retry
  // could then append a message twice, and giving up could lose one; the exact counts below rule
  // out both.
  auto r = seed({"--mailboxes", "20", "--msgs-per-mailbox", "5", "--bytes-per-mailbox", "2000"},
                {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("commit_unknown_result:0.05")},
                 {"TOLVIN_BLOB_INLINE_MAX", "off"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n" + summary_shape(20, 100, 0) + "$"))) << r.err;
  EXPECT_EQ(registry.account_count(), 20u);
  const std::string tenant = tenant_id();
  store::Store s = store();
  for (int i = 0; i < 20; ++i) {
    const std::string address = "user" + std::to_string(i) + "@loadtest.local";
    // A repeated append would show as a sixth UID and a lost one as a missing number, even if the
    // summary line were right.
    EXPECT_EQ(s.list_uids(tenant, address, "INBOX"), (std::vector<uint64_t>{1, 2, 3, 4, 5})) << address;
    EXPECT_TRUE(get(Keyspace::prov_cred(registry.account_by_address(address)->id)));
  }
  EXPECT_EQ(store::audit::check(db, s, shared_s3(), bucket), std::vector<std::string>{});
}

TEST_F(Seed, KilledMidRunAndRunAgainLeavesNothingHalfStored) {
  mark_scratch();
  std::vector<std::string> args{program_path(kProgram), "--mailboxes", "40",  "--msgs-per-mailbox", "30",
                                "--bytes-per-mailbox", "60000", "--concurrency", "8", "--password-file",
                                password_file};
  // Bodies of 60000 / 30 = 2000 bytes exceed this limit, so each append involves both the bucket
  // and the cell, and the kill can fall between the two.
  EnvChanges e = seed_env({{"TOLVIN_BLOB_INLINE_MAX", "1000"}});
  test_support::ChildOptions o;
  // The child options take plain values, so an entry without a value has nothing to pass and is
  // left out.
  for (const auto& [k, v] : e)
    if (v) o.env[k] = *v;
  {
    test_support::Child child(args[0], std::vector<std::string>(args.begin() + 1, args.end()), o);
    // Killed once a few accounts have mail.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls the cell itself for progress. The deadline keeps a child that makes none from hanging
    // the test; it is then killed as well, and the checks below go on.
    while (std::chrono::steady_clock::now() < until) {
      const std::string t = tenant_id();
      if (!t.empty() && registry.account_count().value_or(0) >= 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.kill_now();
    // 137 means that the signal ended the child. A run that had already finished would report its
    // own status, and the rest of the test would prove nothing about interruption.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  // A body put just before the kill, whose append never committed, is an
  // object nothing holds, left to the bucket's collection; anything else
  // out of place is a half-stored message.
  store::Store s = store();
  // Drops one kind of finding by its ending, so the wording has to match the audit's message
  // exactly.
  auto problems = [&] {
    std::vector<std::string> out;
    for (auto& p : store::audit::check(db, s, shared_s3(), bucket))
      if (!p.ends_with(" is neither held nor waiting under a GC marker")) out.push_back(p);
    return out;
  };
  // Checked before the second run, which might otherwise hide damage by writing over it.
  EXPECT_EQ(problems(), std::vector<std::string>{});
  auto r = run(kProgram, std::vector<std::string>(args.begin() + 1, args.end()), e);
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly 40: accounts from the killed run are found again, and just the missing ones are
  // created.
  EXPECT_EQ(registry.account_count(), 40u);
  EXPECT_EQ(problems(), std::vector<std::string>{});
  const std::string tenant = tenant_id();
  for (int i = 0; i < 40; ++i) {
    const std::string address = "user" + std::to_string(i) + "@loadtest.local";
    // A lower bound, because the second run adds 30 to whatever the first one left: a mailbox
    // holding 12 at the kill ends with 42.
    EXPECT_GE(s.message_count(tenant, address, "INBOX"), 30u) << address;
    // Covers an account that was created just before the kill but had no password yet; the second
    // run has to supply it.
    EXPECT_TRUE(get(Keyspace::prov_cred(registry.account_by_address(address)->id))) << address;
  }
}

}  // namespace
}  // namespace tolvin::test
