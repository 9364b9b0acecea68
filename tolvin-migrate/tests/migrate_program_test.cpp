// tolvin-migrate as a program: usage and exit statuses, refusals before the
// cell is opened, a run over two accounts against dovecot, the embedded cell
// and s3rver, the report and findings files, and the metrics endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "migrate/relay.hpp"
#include "migration_fixture.hpp"
#include "program_fixture.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/programs/migrate_main.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using programs::migrate_main::usage_text;

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

TEST_F(Program, UsageAndExitStatuses) {
  auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("tolvin-migrate <run|verify|plan|import-local", 0), 0u);
  EXPECT_EQ(none.out, "");
  auto help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, none.err);
  auto unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "unknown command \"frobnicate\"\n\n" + help.out);
  // Every usage line of an option has its description in column 31.
  EXPECT_NE(help.out.find("\n  --account-concurrency N     source mailboxes in parallel (default 2)\n"),
            std::string::npos);
  EXPECT_NE(help.out.find("\n  --mbox-allow-unescaped-from a line beginning"), std::string::npos);
  EXPECT_NE(help.out.find("\n  --io-timeout SECS           seconds each network step towards the source may take "
                          "(default 120)\n"),
            std::string::npos);
  // Help that cannot be written is a failed run, as any other output.
  auto lost = test_support::run_to_end({"/bin/sh", "-c", "exec \"$0\" --help >/dev/full", program()});
  EXPECT_EQ(lost.status, 1);
  EXPECT_TRUE(lost.err.starts_with("Error: \"standard output could not be written")) << lost.err;
}

TEST_F(Program, RefusalsComeBeforeTheCellIsOpened) {
  // The database and the object store are unreachable: only refusals can pass.
  test_support::EnvChanges down{{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"},
                                {"TOLVIN_S3_ENDPOINT", "http://127.0.0.1:1"}};
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  const std::string roster = dir_.path() + "/open-roster.tsv";
  write_file(roster, "u\tp\td@x\n");
  ::chmod(roster.c_str(), 0644);
  std::vector<Case> cases = {
      {{"run", "--source-host", "h", "--no-tls"},
       "--no-tls streams credentials and every message body in the clear; pass --allow-plaintext to confirm"},
      {{"run", "--source-host", "h", "--source-auth", "plain"},
       "--source-auth plain: expected login, xoauth2 or oauthbearer"},
      {{"run", "--source-host", "h"}, "no accounts given; use --accounts FILE or --account U:DEST"},
      {{"run", "--source-host", "h", "--account", "a:secret:d@x"},
       "--account takes user:dest; the secret is read from the terminal or standard input, never the command line "
       "(got \\\"a\\\":...)"},
      {{"run", "--source-host", "h", "--accounts", roster},
       "account roster " + roster + " is readable by group or others (mode 0644); it holds secrets: chmod 600 it"},
      {{"run", "--source-host", "h", "--account", "a:d@x", "--train-ham-from-sent"},
       "--train-ham-from-sent does nothing on its own; it widens --train-spam"},
      {{"run", "--source-host", "h", "--account", "a:d@x", "--metrics-addr", "localhost:9"},
       "--metrics-addr \\\"localhost:9\\\": invalid socket address syntax (an IP address and a port, such as "
       "127.0.0.1:9464)"},
      {{"import-sieve", "--sieve", "x"}, "--address is required"},
      {{"import-sieve", "--address", "a"}, "--sieve PATH is required"},
      {{"import-dav", "--address", "a"}, "one of --calendars or --contacts is required"},
      {{"phase", "--address", "a"}, "--phase is required"},
      {{"phase", "--address", "a", "--phase", "Done"}, "unknown phase \\\"done\\\""},
      {{"rollback"}, "--address is required"},
      {{"import-local", "--address", "a"}, "one of --maildir or --mbox is required"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args, "pw\n", down);
    EXPECT_EQ(r.status, 1) << c.text;
    EXPECT_EQ(last_line(r.err), "Error: \"" + c.text + "\"") << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("pw"), std::string::npos);
  }
  // A missing source is wrong usage, as an unknown option is.
  for (const char* sub : {"run", "verify", "plan"}) {
    auto r = run({sub, "--account", "a:d@x"}, "pw\n", down);
    EXPECT_EQ(r.status, 2) << sub;
    EXPECT_EQ(r.err, "--source-host is required\n\n" + usage_text()) << sub;
    EXPECT_EQ(r.out, "");
  }
  // A secret on the old inline form never shows.
  auto r = run({"run", "--source-host", "h", "--account", "a:s3cr3t:d@x"}, "", down);
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
}

TEST_F(Program, RunOverTwoAccountsWritesTheReportAndFindings) {
  const std::string a = account("pia"), b = account("quinn");
  const MailUser& ua = source_user(0);
  const MailUser& ub = source_user(1);
  auto ia = put(server(), ua, "INBOX", {{{"\\Seen"}, imap_date(1600000000), body_of_size(700, 1)},
                                        {{}, imap_date(1600000100), body_of_size(kInline + 10, 2)}});
  auto wb = put(server(), ub, "Work", {{{"$Label1"}, imap_date(1600000200), body_of_size(900, 3)}});
  const std::string roster = dir_.path() + "/roster.tsv";
  write_file(roster, "# source accounts\r\n\r\n  \t\r\n" + ub.name + "\t" + ub.password + "\t" + b + "\r\n");
  ::chmod(roster.c_str(), 0600);
  const std::string report = dir_.path() + "/report.json", findings = dir_.path() + "/findings.jsonl";
  std::vector<std::string> args{"run"};
  for (const std::string& x : source_args()) args.push_back(x);
  for (const std::string& x : {std::string("--account"), ua.name + ":" + a, std::string("--accounts"), roster,
                               std::string("--report"), report, std::string("--findings"), findings})
    args.push_back(x);
  auto r = run(args, ua.password + "\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("  VERDICT: PASS\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(ua.password), std::string::npos);
  EXPECT_EQ(r.err.find(ub.password), std::string::npos);
  expect_holds(a, "INBOX", ia);
  expect_holds(b, "Work", wb);
  EXPECT_EQ(read_file(findings), "");

  const std::string text = read_file(report);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find(ua.password), std::string::npos);
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tool", "version", "job", "startedAt", "finishedAt", "sourceHost",
                                            "sourcePort", "sourceTls", "throttle", "accounts", "sourceMessages",
                                            "migrated", "skippedExisting", "verified", "bytes", "discrepancyCount",
                                            "findings", "training", "findingsTruncated", "findingsFile", "verdict",
                                            "verifiedBy", "interrupted", "verifiedRereadThisRun",
                                            "verifiedByEarlierMark"}));
  EXPECT_EQ(j["tool"], "tolvin-migrate");
  EXPECT_EQ(j["sourceTls"], "None");
  EXPECT_EQ(j["migrated"], 3);
  EXPECT_EQ(j["verified"], 3);
  EXPECT_EQ(j["verdict"], "pass");
  EXPECT_EQ(j["findingsFile"], findings);
  EXPECT_EQ(j["verifiedBy"], "re-read of both source and destination");
  EXPECT_NE(text.find("\"ratePerSec\": 0.0,"), std::string::npos);
  ASSERT_EQ(j["accounts"].size(), 2u);
  EXPECT_EQ(j["accounts"][0]["destAddress"], a);  // inline first, then the roster
  EXPECT_EQ(j["accounts"][1]["destAddress"], b);
  EXPECT_EQ(j["accounts"][1]["sourceUser"], ub.name);

  // A second run finds everything present and fetches no body for the copy.
  auto again = run({"run", "--source-host", "127.0.0.1", "--source-port", std::to_string(server().imap_port()),
                    "--no-tls", "--allow-plaintext", "--accounts", roster, "--no-verify", "--metrics-addr",
                    "127.0.0.1:0"});
  EXPECT_EQ(again.status, 1);  // unverified
  EXPECT_NE(again.err.find("migration metrics exporter listening addr=127.0.0.1:"), std::string::npos) << again.err;
  auto j2 = nlohmann::ordered_json::parse(again.out);
  EXPECT_EQ(j2["skippedExisting"], 1);
  EXPECT_EQ(j2["migrated"], 0);
  EXPECT_EQ(j2["verdict"], "unverified");
  EXPECT_EQ(j2["verifiedBy"], "");
}

TEST_F(Program, MoreThanFiveHundredFindingsAreCutInTheReportOnly) {
  // 501 messages over a 100-byte cap: 501 findings, and the folder's count.
  const MailUser& user = source_user(2);
  const std::string dest = account("ray");
  std::vector<Message> msgs;
  for (int i = 0; i < 501; ++i) msgs.push_back({{}, imap_date(1600000000 + i), body_of_size(300, 100 + i)});
  put(server(), user, "INBOX", msgs);
  const std::string findings = dir_.path() + "/findings.jsonl";
  std::vector<std::string> args{"run"};
  for (const std::string& x : source_args()) args.push_back(x);
  for (const std::string& x : {std::string("--account"), user.name + ":" + dest, std::string("--max-message-bytes"),
                               std::string("100"), std::string("--findings"), findings})
    args.push_back(x);
  auto r = run(args, user.password + "\n");
  EXPECT_EQ(r.status, 1) << r.err;
  const std::string lines = read_file(findings);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 502);
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j["findings"].size(), 500u);
  EXPECT_EQ(j["findingsTruncated"], true);
  EXPECT_EQ(j["discrepancyCount"], 502);
  EXPECT_EQ(j["verdict"], "fail");
  EXPECT_EQ(j["findings"][0]["kind"], "source_message_too_large");
  EXPECT_EQ(j["findings"][0]["expected"], "300");
  EXPECT_EQ(j["findings"][0]["actual"], "100");
  EXPECT_NE(r.err.find("    ... 2 more; the COMPLETE list is in " + findings + "\n"), std::string::npos);
}

TEST_F(Program, ABusyMetricsPortFailsBeforeTheCellIsOpened) {
  TcpRelay busy(1);  // holds a loopback port
  auto r = run({"run", "--source-host", "h", "--account", "a:d@x", "--metrics-addr",
                "127.0.0.1:" + std::to_string(busy.port())},
               "pw\n", {{"FDB_CLUSTER_FILE", "/nonexistent/fdb.cluster"}});
  EXPECT_EQ(r.status, 1);
  // The address, and the system's words without the errno number after them.
  EXPECT_EQ(last_line(r.err), "Error: \"cannot serve metrics on 127.0.0.1:" + std::to_string(busy.port()) +
                                  " (--metrics-addr): Address already in use\"")
      << r.err;
}

TEST_F(Program, StatusPrintsNoRecords) {
  auto all = run({"status"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "[]\n");
  auto one = run({"status", "--address", "nobody@x.example"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "null\n");
}

// The README's main job, as scripts/demo runs it, into a cell of its own.
TEST(Demo, MigratesTheGeneratedMailboxAndPasses) {
  test_support::TempDir data;
  test_support::RunOptions o;
  o.env = {{"TOLVIN_DATA_DIR", data.path()}, {"FDB_CLUSTER_FILE", std::nullopt}, {"NO_COLOR", "1"}};
  for (const char* v : {"TOLVIN_S3_ENDPOINT", "TOLVIN_S3_BUCKET", "TOLVIN_S3_ACCESS_KEY", "TOLVIN_S3_SECRET_KEY"})
    o.env[v] = std::nullopt;
  const std::string bin = std::getenv("TOLVIN_BIN_DIR");
  auto r = test_support::run_to_end({bin + "/../demo/migrate_demo", bin + "/tolvin-migrate"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("accounts=1 source_messages=310 migrated=310 already_present=0 verified=310"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  VERDICT: PASS\n"), std::string::npos);
  // The report and the findings stay beside the cell.
  auto report = nlohmann::json::parse(read_file(data.path() + "/demo-report.json"));
  EXPECT_EQ(report["verdict"], "pass");
  EXPECT_EQ(report["verified"], 310);
  EXPECT_EQ(read_file(data.path() + "/demo-findings.jsonl"), "");
  // The cell stays for tolvin-migrate status.
  auto status = test_support::run_to_end({bin + "/tolvin-migrate", "status"}, o);
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "[]\n");
}

}  // namespace
}  // namespace tolvin::migrate
