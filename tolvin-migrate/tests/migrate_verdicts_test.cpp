// The verdict of a run over awkward source mailboxes: folders the plan
// leaves out although they hold mail, folders rebuilt or renamed at the
// source, mail changed at the source after it was copied, a connection that
// drops while verifying. Each case checks the verdict, the findings and what
// the cell holds.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "migration_fixture.hpp"
#include "program_fixture.hpp"
#include "migrate/relay.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/migrate/metrics.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<nlohmann::json> lines_of(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  return out;
}

// One message file of a Maildir folder, flagged seen.
void maildir_message(const fs::path& folder, const std::string& time, const std::string& body) {
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(folder / sub);
  std::ofstream(folder / "cur" / (time + ".M1P1.host:2,S"), std::ios::binary) << body;
}

class Verdicts : public Program {
 protected:
  struct Outcome {
    int status = 0;
    std::string err;
    nlohmann::json report;
    std::vector<nlohmann::json> findings;
    std::string verdict() const { return report["verdict"]; }
    std::vector<nlohmann::json> of_kind(const std::string& kind) const {
      std::vector<nlohmann::json> out;
      for (const auto& f : findings)
        if (f["kind"] == kind) out.push_back(f);
      return out;
    }
  };

  Outcome migrate(const std::string& command, const MailUser& user, const std::string& dest,
                  const std::vector<std::string>& extra = {}) {
    const std::string report = dir_.path() + "/report.json", findings = dir_.path() + "/findings.jsonl";
    std::vector<std::string> args{command};
    for (const std::string& x : source_args()) args.push_back(x);
    for (const std::string& x : {std::string("--account"), user.name + ":" + dest, std::string("--report"), report,
                                 std::string("--findings"), findings})
      args.push_back(x);
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = run(args, user.password + "\n");
    Outcome o;
    o.status = r.status;
    o.err = r.err;
    o.report = nlohmann::json::parse(read_file(report));
    o.findings = lines_of(read_file(findings));
    return o;
  }

  std::vector<std::string> mailboxes(const std::string& address) const {
    Coords c = coords(address);
    return store_->list_mailboxes(c.tenant, c.account);
  }
};

std::vector<Message> messages(uint32_t seed, int n, std::vector<std::string> flags = {}) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i)
    out.push_back({flags, imap_date(1500000000 + seed * 1000 + i), body_of_size(300 + i * 7, seed * 100 + i)});
  return out;
}

// What the destination must hold for messages, without putting them anywhere.
std::vector<Expected> expected_of(const std::vector<Message>& ms) {
  std::vector<Expected> out;
  for (const Message& m : ms) {
    Expected e;
    e.sha = store::BlobId::for_bytes(m.body).hex();
    e.size = m.body.size();
    e.flags = std::set<std::string>(m.flags.begin(), m.flags.end());
    e.date = m.internal_date ? *parse_internaldate(*m.internal_date) : 0;
    out.push_back(std::move(e));
  }
  return out;
}

TEST_F(Verdicts, SkippedFoldersThatHoldMailFailTheRunAndSayWhatBringsThemIn) {
  const MailUser& user = source_user(8);
  const std::string dest = account("skips");
  auto inbox = put(server(), user, "INBOX", messages(1, 1));
  struct Left {
    std::string folder;
    int messages;
    std::string reason;
  };
  // Sent is the server's own \Sent folder; Starred carries \Flagged, All
  // Mail \All; the long name is one byte over the limit.
  const std::string long_name(129, 'L');
  const std::vector<Left> left = {
      {"Sent", 2, "Collision(\"Sent\")"},
      {"Sent Items", 2, "Collision(\"Sent\")"},
      {"INBOX/Foo", 1, "Collision(\"Foo\")"},
      {"Foo", 1, "Collision(\"Foo\")"},
      {"Work/Sent", 1, "Collision(\"Work/Sent\")"},
      {"Work/sent", 1, "Collision(\"Work/sent\")"},
      {"Entw&APw-rfe", 1, "Collision(\"Entw\xC3\xBCrfe\")"},
      {"ENTW&ANw-RFE", 1, "Collision(\"ENTW\xC3\x9CRFE\")"},
      {"All Mail", 3, "Virtual(\"\\\\All\")"},
      {"Starred", 3, "Virtual(\"\\\\Flagged\")"},
      {long_name, 3, "UnusableName(\"" + long_name + "\")"},
  };
  uint32_t seed = 10;
  uint64_t held = inbox.size();
  std::map<std::string, std::vector<Expected>> want;
  for (const Left& l : left) {
    want[l.folder] = put(server(), user, l.folder, messages(seed++, l.messages));
    held += static_cast<uint64_t>(l.messages);
  }

  Outcome o = migrate("run", user, dest);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.verdict(), "fail");
  EXPECT_NE(o.err.find("  VERDICT: FAIL\n"), std::string::npos) << o.err;
  EXPECT_EQ(o.report["sourceMessages"], held);
  EXPECT_EQ(o.report["verified"], inbox.size());
  auto skipped = o.of_kind("folder_not_migrated");
  ASSERT_EQ(skipped.size(), left.size()) << o.err;
  EXPECT_EQ(o.report["discrepancyCount"], left.size());
  std::vector<std::string> maps;
  for (const Left& l : left) {
    auto f = std::find_if(skipped.begin(), skipped.end(), [&](const auto& x) { return x["sourceFolder"] == l.folder; });
    ASSERT_NE(f, skipped.end()) << l.folder;
    EXPECT_EQ((*f)["expected"], std::to_string(l.messages)) << l.folder;
    const std::string detail = (*f)["detail"];
    const std::string lead = std::to_string(l.messages) + (l.messages == 1 ? " message" : " messages") +
                             " left at the source: skipped as " + l.reason + "; ";
    EXPECT_EQ(detail.substr(0, lead.size()), lead) << detail;
    std::smatch m;
    if (std::regex_search(detail, m, std::regex("--folder-map \"([^\"]*)\""))) maps.push_back(m[1]);
    if (l.reason.starts_with("Virtual")) {
      EXPECT_NE(detail.find("--include-virtual"), std::string::npos) << detail;
    }
  }
  // One of each colliding pair is told how to rename, and so is the long name.
  EXPECT_EQ(maps.size(), 5u);
  // Which of a pair is told depends on the order the server lists them.
  const bool items_renamed = std::find(maps.begin(), maps.end(), "Sent Items=Sent Old") != maps.end();
  EXPECT_TRUE(items_renamed || std::find(maps.begin(), maps.end(), "Sent=Sent Old") != maps.end());
  EXPECT_EQ(mailboxes(dest), std::vector<std::string>{"INBOX"});
  expect_holds(dest, "INBOX", inbox);

  // What the findings say to pass brings every folder in, and the run passes.
  std::vector<std::string> extra{"--include-virtual"};
  for (const std::string& map : maps) {
    extra.push_back("--folder-map");
    extra.push_back(map);
  }
  o = migrate("run", user, dest, extra);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.verdict(), "pass");
  EXPECT_TRUE(o.findings.empty()) << o.findings.size();
  EXPECT_EQ(o.report["sourceMessages"], held);
  EXPECT_EQ(o.report["verified"], held);
  expect_holds(dest, "Sent Old", want[items_renamed ? "Sent Items" : "Sent"]);
  expect_holds(dest, "Sent", want[items_renamed ? "Sent" : "Sent Items"]);
  expect_holds(dest, "Starred", want["Starred"]);
}

TEST_F(Verdicts, ARebuiltOrRenamedSourceFolderIsNotCopiedTwice) {
  const MailUser& user = source_user(9);
  const std::string dest = account("rebuilt");
  const auto work = messages(40, 5, {"\\Seen"});
  auto want = put(server(), user, "Work", work);
  auto projects = put(server(), user, "Projects", messages(41, 2));
  Outcome o = migrate("run", user, dest);
  ASSERT_EQ(o.status, 0) << o.err;
  uint64_t before = 0;
  for (const auto& f : o.report["accounts"][0]["folders"])
    if (f["sourceFolder"] == "Work") before = f["sourceUidvalidity"];
  ASSERT_NE(before, 0u);

  // Work deleted and made again with the same mail, one message gone and
  // one flag changed; Projects renamed to a name that maps to the same
  // destination.
  server().doveadm({"mailbox", "delete", "-u", user.name, "Work"});
  std::vector<Message> again(work.begin(), work.end() - 1);
  again[0].flags = {"\\Seen", "$Done"};
  want = put(server(), user, "Work", again);
  server().doveadm({"mailbox", "rename", "-u", user.name, "Projects", "INBOX/Projects"});

  // Every message is found in the cell: the rebuild and the rename are
  // notices, and the run passes.
  o = migrate("run", user, dest);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.verdict(), "pass");
  auto changed = o.of_kind("uid_validity_changed");
  ASSERT_EQ(changed.size(), 1u) << o.err;
  EXPECT_EQ(changed[0]["sourceFolder"], "Work");
  EXPECT_EQ(changed[0]["expected"], std::to_string(before));
  EXPECT_NE(changed[0]["actual"], std::to_string(before));
  auto gone = o.of_kind("gone_from_source");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["destMailbox"], "Work");
  auto renamed = o.of_kind("folder_renamed_at_source");
  ASSERT_EQ(renamed.size(), 1u) << o.err;
  EXPECT_EQ(renamed[0]["expected"], "Projects");
  EXPECT_EQ(renamed[0]["actual"], "INBOX/Projects");
  EXPECT_EQ(renamed[0]["destMailbox"], "Projects");
  EXPECT_EQ(o.findings.size(), 3u) << o.err;
  EXPECT_EQ(o.report["discrepancyCount"], 0);
  EXPECT_EQ(o.report["migrated"], 0);
  EXPECT_EQ(o.report["skippedExisting"], 6);
  EXPECT_EQ(o.report["verified"], 6);
  // Nothing twice: the rebuilt folder's four, the one it lost, the two renamed.
  auto held = want;
  held.push_back(expected_of({work.back()}).front());
  expect_holds(dest, "Work", held);
  expect_holds(dest, "Projects", projects);

  // The next run has nothing to say: the old marks went with that run.
  o = migrate("run", user, dest);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.verdict(), "pass");
  EXPECT_TRUE(o.findings.empty()) << o.err;
  EXPECT_EQ(o.report["migrated"], 0);
  expect_holds(dest, "Work", held);
}

// A folder renamed at the source keeps its mail where it is: nothing is
// copied again, new mail joins it, and no destination mailbox is renamed or
// made. A message moved between folders is a new copy in its new folder and
// a notice for the old.
TEST_F(Verdicts, ARenamedFolderKeepsItsMailWhereItIsAndNewMailJoinsIt) {
  const MailUser& user = source_user(5);
  const std::string dest = account("renamed");
  auto inbox = put(server(), user, "INBOX", messages(80, 2));
  auto ren = put(server(), user, "Ren", messages(81, 4));
  Outcome o = migrate("run", user, dest);
  ASSERT_EQ(o.status, 0) << o.err;

  server().doveadm({"mailbox", "rename", "-u", user.name, "Ren", "Renamed"});
  o = migrate("run", user, dest);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.verdict(), "pass");
  EXPECT_EQ(o.report["migrated"], 0);
  EXPECT_EQ(o.report["verified"], 6);
  ASSERT_EQ(o.findings.size(), 1u) << o.err;
  const auto& n = o.findings[0];
  EXPECT_EQ(n["kind"], "folder_renamed_at_source");
  EXPECT_EQ(n["sourceFolder"], "Renamed");
  EXPECT_EQ(n["expected"], "Ren");
  EXPECT_EQ(n["actual"], "Renamed");
  EXPECT_EQ(n["destMailbox"], "Ren");
  const std::string detail = n["detail"];
  EXPECT_NE(detail.find("source folder \"Ren\" is now \"Renamed\""), std::string::npos) << detail;
  EXPECT_NE(detail.find("--folder-map \"Renamed=Ren\""), std::string::npos) << detail;
  EXPECT_NE(o.err.find("    ~ folder_renamed_at_source "), std::string::npos) << o.err;
  EXPECT_EQ(mailboxes(dest), (std::vector<std::string>{"INBOX", "Ren"}));
  expect_holds(dest, "Ren", ren);

  // New mail in the renamed folder, and a message moved into it from INBOX.
  auto added = put(server(), user, "Renamed", messages(82, 1));
  server().doveadm({"move", "-u", user.name, "Renamed", "mailbox", "INBOX", "uid", "1"});
  o = migrate("run", user, dest);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.verdict(), "pass");
  EXPECT_EQ(o.report["migrated"], 2);
  ASSERT_EQ(o.findings.size(), 1u) << o.err;
  EXPECT_EQ(o.findings[0]["kind"], "gone_from_source");
  EXPECT_EQ(o.findings[0]["sourceFolder"], "INBOX");
  EXPECT_EQ(mailboxes(dest), (std::vector<std::string>{"INBOX", "Ren"}));
  auto held = ren;
  held.push_back(added.front());
  held.push_back(inbox.front());
  expect_holds(dest, "Ren", held);
  expect_holds(dest, "INBOX", inbox);
}

// Folders deleted at the source: one gone for good is a notice with the
// count of its copies; one refilled with the same mail copies nothing
// twice, with its dates or without them (then the dates differ, and say so).
TEST_F(Verdicts, DeletedAndRefilledFoldersCopyNothingTwice) {
  const MailUser& user = source_user(6);
  const std::string dest = account("refilled");
  put(server(), user, "INBOX", messages(90, 1));
  auto foo = put(server(), user, "Foo", messages(91, 2));
  const auto same_mail = messages(92, 3), proj_mail = messages(93, 5);
  auto same = put(server(), user, "Same", same_mail);
  auto proj = put(server(), user, "Proj", proj_mail);
  Outcome o = migrate("run", user, dest);
  ASSERT_EQ(o.status, 0) << o.err;

  for (const char* folder : {"Foo", "Same", "Proj"}) server().doveadm({"mailbox", "delete", "-u", user.name, folder});
  put(server(), user, "Same", same_mail);
  std::vector<Message> undated = proj_mail;
  for (Message& m : undated) m.internal_date.reset();
  put(server(), user, "Proj", undated);

  o = migrate("run", user, dest);
  auto gone = o.of_kind("folder_gone_from_source");
  ASSERT_EQ(gone.size(), 1u) << o.err;
  EXPECT_EQ(gone[0]["sourceFolder"], "Foo");
  EXPECT_EQ(gone[0]["destMailbox"], "Foo");
  EXPECT_EQ(gone[0]["expected"], "2");
  auto rebuilt = o.of_kind("uid_validity_changed");
  ASSERT_EQ(rebuilt.size(), 2u) << o.err;
  EXPECT_EQ(o.report["migrated"], 0);
  // The dates the source gives Proj now are not those of its copies: one
  // finding each, and the folder's count line; Same passes.
  auto dates = o.of_kind("internaldate_mismatch");
  EXPECT_EQ(dates.size(), 5u) << o.err;
  for (const auto& d : dates) EXPECT_EQ(d["sourceFolder"], "Proj");
  auto counts = o.of_kind("message_count_mismatch");
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0]["sourceFolder"], "Proj");
  EXPECT_EQ(o.report["discrepancyCount"], 6);
  EXPECT_EQ(o.findings.size(), 9u) << o.err;
  expect_holds(dest, "Foo", foo);
  expect_holds(dest, "Same", same);
  expect_holds(dest, "Proj", proj);
}

TEST_F(Verdicts, ChangesAtTheSourceAfterTheCopyAreBroughtOver) {
  const MailUser& user = source_user(10);
  const std::string dest = account("changing");
  auto inbox = messages(50, 4, {"\\Seen"});
  put(server(), user, "INBOX", inbox);
  Outcome o = migrate("run", user, dest);
  ASSERT_EQ(o.status, 0) << o.err;

  // The user kept working: a keyword added, a flag taken away, a message
  // expunged, one more delivered.
  server().doveadm({"flags", "add", "-u", user.name, "$Work", "mailbox", "INBOX", "uid", "1"});
  server().doveadm({"flags", "remove", "-u", user.name, "\\Seen", "mailbox", "INBOX", "uid", "2"});
  server().doveadm({"expunge", "-u", user.name, "mailbox", "INBOX", "uid", "3"});
  auto added = messages(51, 1);
  put(server(), user, "INBOX", added);

  for (const std::string& command : {std::string("verify"), std::string("run")}) {
    o = migrate(command, user, dest);
    if (command == "verify") {
      // Verification only reads: the changes are findings.
      EXPECT_EQ(o.verdict(), "fail");
      EXPECT_EQ(o.of_kind("flags_mismatch").size(), 2u) << o.err;
      EXPECT_EQ(o.of_kind("missing_at_destination").size(), 1u);
      continue;
    }
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.verdict(), "pass");
    EXPECT_EQ(o.report["migrated"], 1);
    EXPECT_EQ(o.report["verified"], 4);
    auto gone = o.of_kind("gone_from_source");
    ASSERT_EQ(gone.size(), 1u) << o.err;
    EXPECT_EQ(gone[0]["sourceUid"], 3);
    EXPECT_EQ(o.findings.size(), 1u);
    EXPECT_NE(o.err.find("  NOTICES (1): kept in the cell, no longer at the source\n    ~ gone_from_source "),
              std::string::npos)
        << o.err;
  }
  std::vector<Expected> want = expected_of(inbox);
  want[0].flags = {"\\Seen", "$Work"};
  want[1].flags = {};
  want.push_back(expected_of(added).front());
  expect_holds(dest, "INBOX", want);

  // A rerun over a source that stopped changing passes again, --repair too.
  o = migrate("run", user, dest, {"--repair"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.report["migrated"], 0);
  expect_holds(dest, "INBOX", want);
}

class VerifyAgain : public MigrationTest {};

TEST_F(VerifyAgain, ADroppedConnectionIsRetriedAndVerifiedBodiesAreNotFetchedAgain) {
  const MailUser& user = source_user(11);
  const std::string dest = account("reread");
  put(server(), user, "INBOX", messages(60, 24));
  TcpRelay relay(server().imap_port());
  ThrottleConfig t;
  t.rate = 30;  // about a second for the folder: time to cut it in the middle
  t.body_batch = 4;
  auto m = migrator(MigrateOptions{}, t);
  AccountJob job{source(user), dest};
  job.source.port = relay.port();
  AccountOutcome copied = account_task(*m, job, true, false);
  ASSERT_EQ(copied.report.error, "");

  const uint64_t start = metrics::SOURCE_BODY_FETCHES.load();
  std::atomic<size_t> cut{0};
  std::thread cutter([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (metrics::SOURCE_BODY_FETCHES.load() < start + 12) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(2ms);
    }
    cut = relay.cut();
  });
  log::Capture events;
  AccountReport report = copied.report;
  std::vector<Finding> findings;
  verify_account(*m, job, copied.plan.folders, report, findings);
  cutter.join();
  EXPECT_EQ(cut.load(), 1u);
  EXPECT_TRUE(findings.empty());
  EXPECT_EQ(report.verified, 24u);
  EXPECT_EQ(events
                .with_message("source error; backing off and retrying (messages already found byte-exact are not "
                              "fetched again)")
                .size(),
            1u);
  // The bodies verified before the cut were not fetched again: at most the
  // batch in flight was.
  const uint64_t fetched = metrics::SOURCE_BODY_FETCHES.load() - start;
  EXPECT_GE(fetched, 24u);
  EXPECT_LE(fetched, 24u + t.body_batch);

  // Verifying again fetches no body, and still finds a copy that changed.
  Coords c = coords(dest);
  const uint64_t uid = store_->list_uids(c.tenant, c.account, "INBOX").front();
  ASSERT_TRUE(store_->replace_flags(c.tenant, c.account, "INBOX", uid, {"$Changed"}));
  const uint64_t again = metrics::SOURCE_BODY_FETCHES.load();
  AccountOutcome second = account_task(*m, job, false, true);
  EXPECT_EQ(metrics::SOURCE_BODY_FETCHES.load(), again);
  EXPECT_EQ(second.report.verified, 23u);
  ASSERT_EQ(second.findings.size(), 2u);
  EXPECT_EQ(second.findings[0].kind, Discrepancy::FlagsMismatch);
  EXPECT_EQ(second.findings[0].actual, "$Changed");
}

TEST_F(Verdicts, VerifyLocalFailsForAMaildirFolderItCannotName) {
  const std::string dest = account("esc");
  const fs::path root = fs::path(dir_.path()) / "Maildir";
  auto message = [&](const fs::path& folder, int i) {
    maildir_message(folder, "100000000" + std::to_string(i), body_of_size(200, static_cast<uint32_t>(70 + i)));
  };
  message(root, 0);
  for (int i = 1; i <= 3; ++i) message(root / ".Esc\x1b" "Folder", i);
  const std::vector<std::string> where{"--maildir", root.string(), "--address", dest, "--rate", "0"};
  for (const std::string& command : {std::string("import-local"), std::string("verify-local")}) {
    std::vector<std::string> args{command};
    args.insert(args.end(), where.begin(), where.end());
    auto r = run(args);
    EXPECT_EQ(r.status, 1) << command << r.err;
    auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["verdict"], "fail") << command;
    EXPECT_EQ(report["sourceMessages"], 4) << command;
    EXPECT_EQ(report["verified"], 1) << command;
    ASSERT_EQ(report["findings"].size(), 1u) << command;
    const auto& f = report["findings"][0];
    EXPECT_EQ(f["kind"], "folder_not_migrated");
    EXPECT_EQ(f["sourceFolder"], "Esc\x1b" "Folder");
    EXPECT_EQ(f["expected"], "3");
    const std::string detail = f["detail"];
    EXPECT_EQ(detail.rfind("3 messages left at the source: skipped as UnusableName(", 0), 0u) << detail;
    EXPECT_NE(detail.find("--folder-map \"Esc\\u{1b}Folder=EscFolder\""), std::string::npos) << detail;
  }
  EXPECT_EQ(mailboxes(dest), std::vector<std::string>{"INBOX"});
}

TEST_F(Verdicts, VerifyLocalUnderAnotherJobFindsTheMailWhereThatJobPutIt) {
  const std::string dest = account("otherjob");
  const fs::path root = fs::path(dir_.path()) / "Maildir";
  auto message = [&](const fs::path& folder, int i) {
    maildir_message(folder, "12000000" + std::to_string(i), body_of_size(250 + i, static_cast<uint32_t>(500 + i)));
  };
  for (int i = 0; i < 3; ++i) message(root, i);
  for (int i = 3; i < 5; ++i) message(root / ".Sent", i);
  auto local = [&](const std::string& command, const std::string& job) {
    return run({command, "--maildir", root.string(), "--address", dest, "--rate", "0", "--job", job});
  };
  auto imported = local("import-local", "first");
  ASSERT_EQ(imported.status, 0) << imported.err;

  // Under another job the messages are checked where the first job's marks
  // point, and said to be so, instead of being called missing.
  auto r = local("verify-local", "second");
  EXPECT_EQ(r.status, 0) << r.err;
  auto report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["verdict"], "pass");
  EXPECT_EQ(report["verified"], 5);
  EXPECT_TRUE(report["findings"].empty()) << report["findings"].dump(1);
  EXPECT_NE(r.err.find("messages carry the marks of another --job"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("folder=INBOX job=second messages=3"), std::string::npos) << r.err;

  // A message no job imported is still missing, and one that changed at the
  // destination still differs.
  message(root, 9);
  const Coords c = coords(dest);
  const uint64_t uid = store_->list_uids(c.tenant, c.account, "Sent").front();
  ASSERT_TRUE(store_->replace_flags(c.tenant, c.account, "Sent", uid, {"$Changed"}));
  r = local("verify-local", "second");
  EXPECT_EQ(r.status, 1) << r.err;
  report = nlohmann::json::parse(r.out);
  EXPECT_EQ(report["verified"], 4);
  std::multiset<std::string> kinds;
  for (const auto& f : report["findings"]) kinds.insert(f["kind"]);
  EXPECT_EQ(kinds, (std::multiset<std::string>{"missing_at_destination", "message_count_mismatch", "flags_mismatch",
                                                "message_count_mismatch"}));
}

}  // namespace
}  // namespace tolvin::migrate
