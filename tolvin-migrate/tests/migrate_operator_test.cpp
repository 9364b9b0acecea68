// tolvin-migrate as an operator lives it, run as a program against dovecot:
// progress lines while it works; one account of truth at the end (the
// summary, the report and the findings file count and list the same
// discrepancies, whatever failed); a stop on SIGTERM or SIGINT that leaves
// the report behind and resumes on the next run; dry runs that fetch no body;
// a metrics address taken again at once; verification that says what it read
// again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "child.hpp"
#include "migration_fixture.hpp"
#include "program_fixture.hpp"
#include "migrate/relay.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;
using nlohmann::json;

// Makes n unflagged messages whose dates and body seeds start at seed * 1000, so lists with
// different seeds do not overlap up to 1000 messages. With seed 2, message 3 is dated 1500002003,
// has 309 bytes and uses body seed 2003.
std::vector<Message> letters(uint32_t seed, int n) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i)
    out.push_back({{}, imap_date(1500000000 + seed * 1000 + i), body_of_size(300 + i * 3, seed * 1000 + i)});
  return out;
}

// Counts occurrences that do not overlap, since the search goes on after the whole match. The text
// sought must not be empty, or the position would never advance.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The lines of standard error that hold all of these texts.
std::vector<std::string> lines_with(const std::string& err, std::initializer_list<std::string> parts) {
  std::vector<std::string> out;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    // The texts may stand anywhere in the line and in any order; a single missing one rules the
    // line out.
    for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}

// Whether the process still catches the signal (its handler has not run).
bool catches(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // SigCgt is a hexadecimal mask in which signal n has bit n - 1. For SIGINT, number 2, a mask of
  // 4002 shifted right by one ends in a 1 bit, so the signal is caught.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  // Also the answer when the process is gone and its status file cannot be read.
  return false;
}

// Binds to port 0 so that the kernel picks a port, reads the choice back with getsockname, and
// closes the socket so that the program under test can bind the port itself.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One HTTP request to the port, read to its end; what came back.
std::string scrape(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  std::string got;
  // A refused connection gives an empty string instead of an exception: the caller runs this on
  // its own thread, where an escaping exception would end the whole test process.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// The tests build arguments with command(), run the program, and pass the result to outcome(),
// which gathers the exit status, standard error and both output files for the checks. Passwords
// are not among the arguments; the tests feed them on standard input, one line per account in the
// order of the accounts.
class Operator : public Program {
 protected:
  struct Outcome {
    int status = -1;
    std::string err;
    json report;
    std::vector<json> findings;  // the findings file
    // While this is false, report and findings are empty because nothing was read, which is
    // different from a run that reported no findings.
    bool has_report = false;
  };

  std::string report_path() const { return dir_.path() + "/report.json"; }
  std::string findings_path() const { return dir_.path() + "/findings.jsonl"; }

  // The command line of a run against the port, for each (user, destination).
  std::vector<std::string> command(const std::string& sub, uint16_t port,
                                   const std::vector<std::pair<const MailUser*, std::string>>& accounts,
                                   const std::vector<std::string>& extra = {}) const {
    // Both output paths are the same for every run of a test, which is why outcome() has to clear
    // them between runs.
    std::vector<std::string> args{sub,         "--source-host", "127.0.0.1", "--source-port", std::to_string(port),
                                  "--no-tls",  "--allow-plaintext", "--rate", "0", "--report", report_path(),
                                  "--findings", findings_path()};
    for (const auto& [user, dest] : accounts) {
      args.push_back("--account");
      args.push_back(user->name + ":" + dest);
    }
    // Extra options go last, after the accounts.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Reads what a run left behind and deletes it, so a later run in the same test cannot be
  // credited with an old report. Call it once per run, before the next run starts.
  Outcome outcome(const test_support::RunResult& r) const {
    Outcome o;
    o.status = r.status;
    o.err = r.err;
    // A run that was killed may leave no report; the findings file is then not read either.
    if (std::filesystem::exists(report_path())) {
      o.has_report = true;
      o.report = json::parse(read_file(report_path()));
      std::istringstream in(read_file(findings_path()));
      for (std::string line; std::getline(in, line);) o.findings.push_back(json::parse(line));
    }
    // Removing a file that does not exist is no error here, so this also works after a run without
    // a report.
    std::filesystem::remove(report_path());
    std::filesystem::remove(findings_path());
    return o;
  }

  // The summary, the report and the findings file tell the same discrepancies.
  static void expect_one_truth(const Outcome& o) {
    ASSERT_TRUE(o.has_report) << o.err;
    std::smatch m;
    uint64_t counted = 0;
    // The summary either gives a number or says that there are none. In the second case counted
    // stays 0, and the report and the findings file are held to that.
    if (std::regex_search(o.err, m, std::regex("\n  DISCREPANCIES \\((\\d+)\\):\n")))
      counted = std::stoull(m[1]);
    else
      EXPECT_NE(o.err.find("\n  discrepancies: none\n"), std::string::npos) << o.err;
    EXPECT_EQ(o.report["discrepancyCount"], counted);
    // The lists are counted below, so they have to be complete; a truncated one would fall short
    // of the count.
    EXPECT_EQ(o.report["findingsTruncated"], false);
    // A gone_from_source entry is listed among the findings but is not a discrepancy, so it is
    // left out of the count on both sides.
    auto discrepancies = [](const auto& list) {
      return std::count_if(list.begin(), list.end(), [](const json& f) { return f["kind"] != "gone_from_source"; });
    };
    EXPECT_EQ(discrepancies(o.report["findings"]), static_cast<long>(counted)) << o.report["findings"].dump(1);
    EXPECT_EQ(discrepancies(o.findings), static_cast<long>(counted));
    EXPECT_EQ(count_of(o.err, "\n    ! "), counted) << o.err;
    // The summary must not have cut its own list short either, or its marked lines could not match
    // the count.
    EXPECT_EQ(o.err.find("more; the COMPLETE list is in"), std::string::npos) << o.err;
  }

  // Picks from the findings file, not from the report, and keeps the order of the file, which
  // tests rely on when they index the result.
  static std::vector<json> of_kind(const Outcome& o, const std::string& kind) {
    std::vector<json> out;
    for (const json& f : o.findings)
      if (f["kind"] == kind) out.push_back(f);
    return out;
  }
};

TEST_F(Operator, ARefusedLoginIsAFindingAndEachAccountIsFollowedAsItGoes) {
  const MailUser& good = source_user(0);
  const MailUser& bad = source_user(1);
  const std::string a = account("anna"), b = account("ben");
  auto inbox = put(server(), good, "INBOX", letters(1, 7));
  auto work = put(server(), good, "Work", letters(2, 5));
  // The second line of input is the wrong password, so the second account alone is refused.
  auto r = run(command("run", server().imap_port(), {{&good, a}, {&bad, b}}), good.password + "\nnot-the-password\n");
  const Outcome o = outcome(r);
  EXPECT_EQ(o.status, 1) << o.err;
  expect_one_truth(o);
  EXPECT_EQ(o.report["discrepancyCount"], 1);
  // The reason is taken from the report once and then required word for word in the findings file,
  // the summary and the progress line.
  const std::string error = o.report["accounts"][1]["error"];
  EXPECT_TRUE(error.starts_with("source: ") && error.find("LOGIN") != std::string::npos) << error;
  auto failed = of_kind(o, "account_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["account"], b);
  EXPECT_EQ(failed[0]["detail"], error);
  EXPECT_NE(o.err.find("    ! account_failed " + b + " (" + error + ")\n"), std::string::npos) << o.err;
  // The refused account must not have disturbed the other one, whose two folders arrive whole.
  expect_holds(a, "INBOX", inbox);
  expect_holds(a, "Work", work);

  // The good account's start, a line at each folder's end with the counts
  // and the estimates, and its end; the refused one's end with its reason.
  auto started = lines_with(o.err, {"INFO tolvin_migrate::progress: account started account=" + a});
  ASSERT_EQ(started.size(), 1u) << o.err;
  // Seven messages in INBOX and five in Work.
  EXPECT_NE(started[0].find(" messages=12 "), std::string::npos) << started[0];
  auto copied = lines_with(o.err, {"folder copied account=" + a + " folder=Work messages="});
  ASSERT_EQ(copied.size(), 1u) << o.err;
  // The total is that of the account, 12, and not the five of the folder. The number before it is
  // left open, so the test does not depend on which folder is copied first.
  EXPECT_TRUE(std::regex_search(copied[0], std::regex(" messages=\\d+/12 bytes=\\S+ rate=\\S+msg/s eta_account=\\S+ "
                                                      "eta_run=\\S+$")))
      << copied[0];
  EXPECT_EQ(lines_with(o.err, {"folder verified account=" + a + " folder=INBOX messages="}).size(), 1u) << o.err;
  EXPECT_EQ(lines_with(o.err, {"account done account=" + a, "migrated=12", "verified=12", "verdict=pass"}).size(), 1u)
      << o.err;
  EXPECT_EQ(lines_with(o.err, {"WARN tolvin_migrate::progress: account done account=" + b, "verdict=fail",
                               "error=" + error})
                .size(),
            1u)
      << o.err;
}

TEST_F(Operator, ImplicitTlsAgainstAPlaintextPortSaysWhatToPass) {
  const MailUser& user = source_user(2);
  const std::string dest = account("tls");
  put(server(), user, "INBOX", letters(3, 1));
  std::vector<std::string> args = command("run", server().imap_port(), {{&user, dest}}, {"--tls-insecure"});
  // command() puts --no-tls in every time, so the search finds it. Without it the program tries
  // TLS against a port that speaks plaintext.
  args.erase(std::find(args.begin(), args.end(), "--no-tls"));
  const Outcome o = outcome(run(args, user.password + "\n"));
  EXPECT_EQ(o.status, 1);
  expect_one_truth(o);
  const std::string error = o.report["accounts"][0]["error"];
  EXPECT_NE(error.find("TLS handshake failed"), std::string::npos) << error;
  // The message has to name both ways out, STARTTLS and plaintext, since the failed handshake
  // alone does not tell the operator which one fits.
  EXPECT_NE(error.find("pass --starttls"), std::string::npos) << error;
  EXPECT_NE(error.find("--no-tls --allow-plaintext"), std::string::npos) << error;
}

// Both folders of the first account hold six messages, so the expected counts are the same
// whichever is copied first.
TEST_F(Operator, ASourceThatStopsMidRunLeavesAFindingForEverythingItCut) {
  const MailUser& first = source_user(3);
  const MailUser& second = source_user(4);
  const std::string a = account("cut"), b = account("late");
  put(server(), first, "INBOX", letters(4, 6));
  put(server(), first, "Work", letters(5, 6));
  put(server(), second, "INBOX", letters(6, 2));
  // The program reaches the source through the relay, so the source can vanish for it while the
  // server itself keeps running.
  TcpRelay relay(server().imap_port());
  // One account at a time keeps the second from starting before the cut. One retry gives exactly
  // one attempt=1 line for the cut folder, and the exclusions leave INBOX and Work as the folders
  // whose stops are counted.
  auto r = run_stopping(command("run", relay.port(), {{&first, a}, {&second, b}},
                                {"--account-concurrency", "1", "--max-retries", "1", "--exclude", "Drafts",
                                 "--exclude", "Trash", "--exclude", "All Mail", "--exclude", "Sent", "--exclude",
                                 "Junk", "--exclude", "Archive"}),
                        first.password + "\n" + second.password + "\n", "migrate.folder",
                        [&](test_support::Child&, int stops) {
                          // The source goes away once the first folder is copied.
                          if (stops == 2) relay.go_down();
                        });
  const Outcome o = outcome(r);
  EXPECT_EQ(o.status, 1) << o.err;
  expect_one_truth(o);
  // The second folder, the first account's verification, the second account.
  EXPECT_EQ(o.report["discrepancyCount"], 3) << o.err;
  ASSERT_EQ(o.report["accounts"][0]["folders"].size(), 1u);
  // The folder order is not assumed: the report tells which one was copied, and the other must be
  // the one that was cut.
  const std::string copied = o.report["accounts"][0]["folders"][0]["sourceFolder"];
  const std::string cut = copied == "INBOX" ? "Work" : "INBOX";
  auto not_migrated = of_kind(o, "folder_not_migrated");
  ASSERT_EQ(not_migrated.size(), 1u);
  EXPECT_EQ(not_migrated[0]["sourceFolder"], cut);
  auto failed = of_kind(o, "account_failed");
  // With the folder that was not migrated, these two make up the three discrepancies: the first
  // account's verification and the whole second account.
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0]["account"], a);
  EXPECT_TRUE(std::string(failed[0]["detail"]).starts_with("verification failed: source: ")) << failed[0];
  EXPECT_EQ(failed[1]["account"], b);
  // The account's line says which folder holds mail that was not copied.
  EXPECT_EQ(lines_with(o.err, {"  - " + first.name + " -> " + a + ": 1 folders, 6 source, 6 migrated",
                               ", 1 folder NOT copied (" + cut + ": 6 messages) [ERROR: verification failed: "})
                .size(),
            1u)
      << o.err;
  // The retry said whose folder it was.
  EXPECT_EQ(lines_with(o.err, {"WARN tolvin_migrate::migrate: source error; backing off and retrying",
                               "account=" + a + " folder=" + cut + " attempt=1 "})
                .size(),
            1u)
      << o.err;
}

TEST_F(Operator, VerificationThatLosesItsSourceIsAFinding) {
  const MailUser& user = source_user(5);
  const std::string dest = account("vcut");
  put(server(), user, "INBOX", letters(7, 4));
  TcpRelay relay(server().imap_port());
  // With no retries the first source error is final. The relay goes down as verification begins,
  // after the copy has finished.
  auto r = run_stopping(command("run", relay.port(), {{&user, dest}}, {"--max-retries", "0"}), user.password + "\n",
                        "migrate.verify", [&](test_support::Child&, int) { relay.go_down(); });
  const Outcome o = outcome(r);
  EXPECT_EQ(o.status, 1) << o.err;
  expect_one_truth(o);
  // Just the failed account: every folder was copied, so none is reported as not migrated.
  EXPECT_EQ(o.report["discrepancyCount"], 1);
  ASSERT_EQ(o.findings.size(), 1u);
  EXPECT_EQ(o.findings[0]["kind"], "account_failed");
  EXPECT_TRUE(std::string(o.findings[0]["detail"]).starts_with("verification failed: source: ")) << o.findings[0];
  // The finished copy still counts although its verification failed.
  EXPECT_EQ(o.report["migrated"], 4);
}

TEST_F(Operator, SigtermStopsTheRunWithItsReportAndTheRerunResumes) {
  const MailUser& user = source_user(6);
  const MailUser& waiting = source_user(7);
  const std::string dest = account("term"), other = account("queued");
  auto want = put(server(), user, "INBOX", letters(8, 200));
  put(server(), waiting, "INBOX", letters(9, 3));
  // The same arguments, job name included, serve both runs, so the second one continues the first.
  // One account at a time ensures that the second is still waiting when the signal comes.
  const auto args = command("run", server().imap_port(), {{&user, dest}, {&waiting, other}},
                            {"--account-concurrency", "1", "--body-batch", "4", "--job", "j1"});
  const std::string input = user.password + "\n" + waiting.password + "\n";
  // SIGTERM while the first 64 messages commit.
  auto r = run_stopping(args, input, "migrate.committing", [](test_support::Child& c, int stops) {
    // Sent at the first stop alone; later stops let the program go on, so it can finish what is in
    // flight.
    if (stops == 1) c.signal(SIGTERM);
  });
  const Outcome o = outcome(r);
  // 128 plus 15, the number of SIGTERM.
  EXPECT_EQ(o.status, 143) << o.err;
  expect_one_truth(o);
  EXPECT_EQ(o.report["interrupted"], true);
  EXPECT_EQ(o.report["verdict"], "unverified");
  EXPECT_NE(o.err.find("\n  INTERRUPTED by SIGTERM: "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("  VERDICT: UNVERIFIED\n"), std::string::npos) << o.err;
  EXPECT_EQ(lines_with(o.err, {"WARN tolvin_migrate: stopping: ", "signal=SIGTERM"}).size(), 1u) << o.err;
  const std::string stopped = o.report["accounts"][0]["error"];
  EXPECT_TRUE(stopped.starts_with("stopped by SIGTERM during its copy")) << stopped;
  EXPECT_EQ(o.report["accounts"][1]["error"], "not started: the run was stopped by SIGTERM first");
  // The account that never started is a finding as well, so an interrupted run cannot look
  // complete.
  ASSERT_EQ(of_kind(o, "account_failed").size(), 2u);
  // What the report counts is what the cell holds: the batches in flight
  // were committed and counted.
  const uint64_t copied = o.report["accounts"][0]["migrated"];
  // The lower bound is the group being committed when the signal came; the upper one shows that
  // the copy really ended early.
  EXPECT_GE(copied, 64u);
  EXPECT_LT(copied, 200u);
  EXPECT_EQ(stored(dest, "INBOX").size(), copied);

  const Outcome again = outcome(run(args, input));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.report["interrupted"], false);
  // The rerun must recognise exactly what the first run counted. Had that been 64, it would skip
  // 64 and copy 136.
  EXPECT_EQ(again.report["accounts"][0]["skippedExisting"], copied);
  EXPECT_EQ(again.report["accounts"][0]["migrated"], 200 - copied);
  expect_holds(dest, "INBOX", want);
}

TEST_F(Operator, SigintStopsLikewiseAndASecondSignalEndsTheProgramAtOnce) {
  const MailUser& user = source_user(8);
  const std::string dest = account("int");
  put(server(), user, "INBOX", letters(10, 5));
  put(server(), user, "Work", letters(11, 5));
  const auto args = command("run", server().imap_port(), {{&user, dest}});
  auto first = run_stopping(args, user.password + "\n", "migrate.folder", [](test_support::Child& c, int stops) {
    if (stops == 1) c.signal(SIGINT);
  });
  const Outcome o = outcome(first);
  // 128 plus 2, the number of SIGINT.
  EXPECT_EQ(o.status, 130) << o.err;
  ASSERT_TRUE(o.has_report) << o.err;
  EXPECT_EQ(o.report["interrupted"], true);
  EXPECT_NE(o.err.find("\n  INTERRUPTED by SIGINT: "), std::string::npos) << o.err;

  // Stopped by the first signal at the folder's start; the second ends it
  // once the first was taken, before any report is written.
  bool sent_second = false;
  // The second stopping point gives the test a chance to look at the program after the first
  // signal but before a report exists.
  auto second = run_stopping(args, user.password + "\n", "migrate.folder,migrate.stopped",
                             [&](test_support::Child& c, int stops) {
                               if (stops == 1) {
                                 c.signal(SIGINT);
                               } else if (!sent_second && !catches(c.pid(), SIGINT)) {
                                 c.signal(SIGINT);
                                 sent_second = true;
                               }
                             });
  // Guards against a run that ended without ever reaching the moment for the second signal.
  EXPECT_TRUE(sent_second);
  const Outcome killed = outcome(second);
  EXPECT_EQ(killed.status, 130);
  // This means something because outcome() deleted the report of the first run.
  EXPECT_FALSE(killed.has_report);
  EXPECT_EQ(killed.err.find("VERDICT"), std::string::npos) << killed.err;
}

TEST_F(Operator, DryRunsFetchNoBodyWriteNothingAndVerifyNothing) {
  const MailUser& user = source_user(9);
  const std::string dest = account("dry");
  put(server(), user, "INBOX", letters(12, 5));
  put(server(), user, "Work", letters(13, 3));
  // The relay keeps what the program sends to the source, across both subcommands, so the absence
  // of body fetches can be checked at the end.
  RecordingRelay relay(server().imap_port());
  for (const char* sub : {"run", "verify"}) {
    SCOPED_TRACE(sub);
    const Outcome o = outcome(run(command(sub, relay.port(), {{&user, dest}}, {"--dry-run"}), user.password + "\n"));
    // The status is 1 even without a discrepancy: a dry run verifies nothing, and an unverified
    // run does not count as a success.
    EXPECT_EQ(o.status, 1) << o.err;
    expect_one_truth(o);
    EXPECT_EQ(o.report["verdict"], "unverified");
    EXPECT_EQ(o.report["verifiedBy"], "");
    EXPECT_EQ(o.report["verified"], 0);
    EXPECT_EQ(o.report["migrated"], 0);
    // What a run would copy.
    EXPECT_EQ(o.report["sourceMessages"], 8);
    EXPECT_EQ(lines_with(o.err, {"folder verified"}).size(), 0u) << o.err;
    EXPECT_EQ(lines_with(o.err, {"folder scanned account=" + dest + " folder=Work messages="}).size(), 1u) << o.err;
  }
  const std::string sent = relay.sent();
  // Shows that the relay did see the metadata fetches; without this, an empty recording would
  // satisfy the next check.
  EXPECT_NE(sent.find("(UID FLAGS INTERNALDATE RFC822.SIZE)"), std::string::npos);
  // This covers BODY.PEEK too, since the text is matched anywhere in what was sent.
  EXPECT_EQ(sent.find("BODY"), std::string::npos);
  EXPECT_TRUE(stored(dest, "INBOX").empty());
  EXPECT_TRUE(stored(dest, "Work").empty());
}

TEST_F(Operator, AnImmediateRerunTakesTheSameMetricsAddress) {
  const MailUser& user = source_user(10);
  const std::string dest = account("scraped");
  put(server(), user, "INBOX", letters(14, 2));
  // The port is chosen beforehand because both runs have to be given the same one.
  const uint16_t port = free_port();
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto args = command("run", server().imap_port(), {{&user, dest}}, {"--metrics-addr", addr});
  // Scraped once while it runs; the connection is closed by the program, so
  // its end of it waits in TIME-WAIT on that port.
  std::string scraped;
  std::thread scraper;
  const Outcome o = outcome(run_stopping(args, user.password + "\n", "migrate.metrics-listening",
                                         [&](test_support::Child&, int) {
                                           // The scrape gets its own thread so that the callback
                                           // returns at once; the program can then go on and
                                           // answer while scrape() waits for the end of the reply.
                                           scraper = std::thread([&] { scraped = scrape(port); });
                                         }));
  // If the callback never ran there is no thread, and joining it would throw. The join must also
  // come before scraped is read, since the thread writes it.
  ASSERT_TRUE(scraper.joinable());
  scraper.join();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(scraped.starts_with("HTTP/1.1 200 OK\r\n")) << scraped;
  // Started straight after the first run, while the old connection may still hold the port in
  // TIME-WAIT. A plain bind would be refused then, so success shows that the program can take the
  // address regardless.
  const Outcome again = outcome(run(args, user.password + "\n"));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("migration metrics exporter listening addr=" + addr + "\n"), std::string::npos)
      << again.err;
}

TEST_F(Operator, VerificationSaysWhatItReadAgainAndVerifyReadsEverything) {
  const MailUser& user = source_user(11);
  const std::string dest = account("again");
  put(server(), user, "INBOX", letters(15, 6));
  RecordingRelay relay(server().imap_port());
  const auto accounts = std::vector<std::pair<const MailUser*, std::string>>{{&user, dest}};
  // The tail of a fetch that asks for bodies. A fetch of metadata alone closes its list right
  // after RFC822.SIZE, so it is not counted.
  const std::string body_fetch = "RFC822.SIZE BODY.PEEK[])";

  const Outcome first = outcome(run(command("run", relay.port(), accounts), user.password + "\n"));
  EXPECT_EQ(first.status, 0) << first.err;
  // Nothing has been verified before, so all six are read again from both sides and none rests on
  // an earlier mark.
  EXPECT_EQ(first.report["verifiedRereadThisRun"], 6);
  EXPECT_EQ(first.report["verifiedByEarlierMark"], 0);
  EXPECT_EQ(first.report["verifiedBy"], "re-read of both source and destination");
  EXPECT_NE(first.err.find("\n  verification: 6 re-read from source and destination in this run, 0 checked"),
            std::string::npos)
      << first.err;

  // A rerun's verification takes the digests the first one recorded.
  const size_t fetches = count_of(relay.sent(), body_fetch);
  const Outcome rerun = outcome(run(command("run", relay.port(), accounts), user.password + "\n"));
  EXPECT_EQ(rerun.status, 0) << rerun.err;
  // Not one more body fetch: the messages are already stored, and the verification compares them
  // with recorded digests.
  EXPECT_EQ(count_of(relay.sent(), body_fetch), fetches);
  // Messages checked by an earlier mark still count as verified: 0 read again plus 6 by mark.
  EXPECT_EQ(rerun.report["verified"], 6);
  EXPECT_EQ(rerun.report["verifiedRereadThisRun"], 0);
  EXPECT_EQ(rerun.report["verifiedByEarlierMark"], 6);
  EXPECT_EQ(rerun.report["accounts"][0]["verifiedByEarlierMark"], 6);
  const std::string by = rerun.report["verifiedBy"];
  EXPECT_TRUE(by.starts_with("re-read of both source and destination for 0 messages; for 6 the stored copy was "
                             "re-read and compared with the source digest an earlier verification"))
      << by;
  EXPECT_NE(rerun.err.find("\n  verification: 0 re-read from source and destination in this run, 6 checked"),
            std::string::npos)
      << rerun.err;

  // verify reads every source body again.
  const Outcome verify = outcome(run(command("verify", relay.port(), accounts), user.password + "\n"));
  EXPECT_EQ(verify.status, 0) << verify.err;
  // The test asks for more fetches rather than an exact number, since one command may cover
  // several messages.
  EXPECT_GT(count_of(relay.sent(), body_fetch), fetches);
  // The marks are there by now, yet verify does not lean on them: all six count as read again.
  EXPECT_EQ(verify.report["verifiedRereadThisRun"], 6);
  EXPECT_EQ(verify.report["verifiedByEarlierMark"], 0);
  EXPECT_EQ(verify.report["verifiedBy"], "re-read of both source and destination");
}

}  // namespace
}  // namespace tolvin::migrate
