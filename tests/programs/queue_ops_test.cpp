// tolvin-queue-ops run as a program against a temporary embedded cell and a
// real S3 server, over entries queued by the real tolvin-sendmail.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dkim_oracle.hpp"
#include "child.hpp"
#include "harness.hpp"
#include "mail_cell.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Off the cluster: it freezes the clock, and libfaketime would freeze the client library's network loop too.
TOLVIN_NOT_ON_CLUSTER("QueueOpsProgram.*");

namespace {

using namespace tolvin;
using queue::QueueEntry;
using store::Keyspace;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
namespace ts = tolvin::test_support;
namespace fs = std::filesystem;

// Expected in full by the usage tests: on standard output with status 0 when --help is given, and
// on standard error with status 2 after most argument errors. A change to the tool's help text has
// to be made here too.
const std::string kUsage =
    "usage:\n"
    "  tolvin-queue-ops list [--max N]\n"
    "  tolvin-queue-ops show --qid <qid>\n"
    "  tolvin-queue-ops retry --qid <qid>\n"
    "  tolvin-queue-ops bounce --qid <qid> [--reason TEXT] [--yes]\n"
    "  tolvin-queue-ops status\n"
    "  tolvin-queue-ops pause --reason TEXT [--yes]\n"
    "  tolvin-queue-ops resume\n"
    "\n"
    "bounce settles the entry exactly as retry-exhaustion would: CT1 ledger\n"
    "flipped to Bounced and an RFC 3464 DSN delivered to the sender.\n"
    "retry brings a deferred entry forward WITHOUT resetting its attempts.\n"
    "pause stops every node claiming deliveries; bounce notifications for\n"
    "earlier failures keep going out.\n";

// The bounce test looks for the subject in the returned headers and checks that "Hello." is
// absent, so those two strings have to stay distinct from the rest of the text.
const std::string kMail =
    "From: A <a@x.example>\r\nTo: r@b.example, s@b.example\r\nSubject: the original\r\nDate: Mon, 01 Jan 2024 "
    "00:00:00 +0000\r\nMessage-ID: <orig-1@x.example>\r\n\r\nHello.\r\n";

// A fixed instant for the relative times (no object store involved there).
constexpr uint64_t kNow = 2000000000;

// Runs the tool as a child process on the fixture's cell, while the tests read and write the same
// keys directly through get and put. That lets a test set up a state, such as a held lease,
// without a runner, and check what a command stored as well as what it printed.
class QueueOpsProgram : public test::MailCell {
 protected:
  // emplace leaves an existing key alone, so a caller's value beats these defaults.
  // StatusPauseAndResume relies on this when it passes HOSTNAME as nullopt to get "unknown"
  // instead of "ops-host".
  EnvChanges env(EnvChanges extra = {}) const {
    extra.emplace("HOSTNAME", "ops-host");
    extra.emplace("TOLVIN_HELO", "mx.cell.example");
    return MailCell::env(std::move(extra));
  }
  RunResult ops(const std::vector<std::string>& args, EnvChanges extra = {}) {
    return test::run("tolvin-queue-ops", args, env(std::move(extra)));
  }
  // The frozen clock applies to the child alone; the test process keeps real time. Its settings
  // are assigned over extra, so they win over a clock setting the caller passes.
  RunResult ops_at(uint64_t when, const std::vector<std::string>& args, EnvChanges extra = {}) {
    for (auto& [k, v] : test::frozen_clock(when)) extra[k] = v;
    return ops(args, extra);
  }
  // Queues the mail with the real tolvin-sendmail; returns its entries' queue ids.
  std::string sendmail(const std::string& to) {
    // Returns the accept id without its "acc-" prefix, up to the end of the line. The tests use
    // that remainder as the queue id and put "acc-" back in front to reach the ledger row.
    RunResult r = test::run("tolvin-sendmail", {"--from", "a@x.example", "--to", to}, env(), kMail);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string marker = "accept-ids: acc-";
    size_t p = r.out.find(marker);
    return r.out.substr(p + marker.size(), r.out.find('\n', p) - p - marker.size());
  }
  // The accept id follows the same "acc-" plus queue id form that sendmail's entries have, so one
  // ledger lookup serves both. The lease fields keep their defaults, which show prints as an empty
  // owner and until=0. Nothing is stored until the caller writes the encoded entry.
  QueueEntry entry(const std::string& qid) {
    QueueEntry e;
    e.qid = qid;
    e.accept_id = "acc-" + qid;
    e.tenant = tenant;
    e.sender = "a@x.example";
    e.domain = "b.example";
    e.rcpts = {"r@b.example"};
    e.route = "default";
    return e;
  }
  // A directory object store for runs at faketime instants, which S3 would
  // refuse as skewed.
  EnvChanges file_store() {
    // The bucket is created here, before the child starts. Only the endpoint is returned, because
    // the child must go on using the fixture's own bucket name, the one just created.
    store::BlobConfig c;
    c.endpoint = "file://" + dir / "blobs";
    c.bucket = bucket;
    store::BlobStore::connect(c).ensure_bucket();
    return {{"TOLVIN_S3_ENDPOINT", c.endpoint}};
  }
  // Reads the sender's INBOX, where bounce notifications arrive, from the S3 server. Notifications
  // written by a run that was given file_store() have their bodies elsewhere, so tests using that
  // store check the tool's output and the ledger instead.
  std::vector<std::string> inbox() {
    store::Store st(db, store::BlobStore::connect(s3.config(bucket)));
    std::vector<std::string> out;
    for (uint64_t uid : st.list_uids(tenant, "a@x.example", "INBOX")) out.push_back(*st.fetch(tenant, "a@x.example", "INBOX", uid));
    return out;
  }
  // The script is found from this source file's path, two levels up and then under support, so the
  // source tree must still be there when the test runs. Every call writes the same dsn.eml, so
  // calls must not overlap.
  nlohmann::json parse_dsn(const std::string& message) {
    ts::write_bytes(dir / "dsn.eml", message);
    auto r = ts::run_to_end({"/usr/bin/python3", (fs::path(__FILE__).parent_path().parent_path() / "support/dsn_parse.py").string(),
                             dir / "dsn.eml"});
    EXPECT_EQ(r.status, 0) << r.err;
    return nlohmann::json::parse(r.out);
  }
};

TEST_F(QueueOpsProgram, UsageConfirmationsAndStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // The two spaces after "reason:" and the one before the newline come from the argument " disk
  // swap ": the prompt echoes it untrimmed, while the stored pause record holds it trimmed.
  const std::string pause_confirm =
      "About to pause outbound delivery on EVERY node sharing this queue.\n  reason:  disk swap \n"
      "Queued mail stays queued and nothing is lost; recipients simply do\n"
      "not receive until you resume. Re-run with --yes to proceed.\n";
  // Status 2 marks a command line that cannot be run, status 1 a valid one that still needs --yes.
  // A blank reason counts as a missing one, and that refusal comes even with --yes and without the
  // usage text.
  const std::vector<Case> cases = {
      {{}, 2, kUsage},
      {{"help"}, 2, "unknown subcommand \"help\"\n" + kUsage},
      {{"LIST"}, 2, "unknown subcommand \"LIST\"\n" + kUsage},
      {{"--max", "5", "list"}, 2, "unknown option \"--max\"\n" + kUsage},
      {{"bounce"}, 2, "--qid is required for bounce\n" + kUsage},
      {{"retry", "--qid"}, 2, "--qid needs a value\n" + kUsage},
      {{"show"}, 2, "--qid is required for show\n" + kUsage},
      {{"resume", "--help"}, 0, ""},
      {{"list", "--max", "abc"}, 2, "--max must be a whole number, got \"abc\"\n" + kUsage},
      {{"status", "--yes"}, 2, "--yes is not an option of status\n" + kUsage},
      {{"pause", "--reason", "   ", "--yes"}, 2,
       "pause requires --reason TEXT \xE2\x80\x94 whoever finds it paused will read it.\n"},
      {{"pause", "--yes"}, 2, "pause requires --reason TEXT \xE2\x80\x94 whoever finds it paused will read it.\n"},
      {{"pause", "--reason", " disk swap "}, 1, pause_confirm},
      {{"bounce", "--qid", "q-1"}, 1,
       "About to permanently bounce q-1.\n  reason: 550 5.1.1 administratively bounced by an operator\n"
       "This flips the CT1 ledger to Bounced and sends the sender a DSN.\nIt cannot be undone. Re-run with --yes to "
       "proceed.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = ops(c.args);
    EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(r.err, c.err);
    // Standard output stays empty on every refusal; in this table only the --help case succeeds,
    // and it prints the usage there.
    EXPECT_EQ(r.out, c.status == 0 ? kUsage : "");
  }
  // Nothing was written by any of these.
  EXPECT_FALSE(get(Keyspace::queue_paused()));
}

TEST_F(QueueOpsProgram, StatusPauseAndResume) {
  RunResult r = ops({"status"});
  EXPECT_EQ(r.out, "outbound delivery is running\n");
  // The clock is frozen so that the stored time is exactly kNow, which the decoded record below
  // and the "42s ago" line both depend on.
  r = ops_at(kNow, {"pause", "--reason", " disk\x1b[2J swap ", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "outbound delivery PAUSED fleet-wide (by cli:root@ops-host)\n  every runner picks this up within one tick "
            "(~2s).\n  resume with: tolvin-queue-ops resume\n");
  auto p = queue::decode_pause(*get(Keyspace::queue_paused()));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (queue::PauseState{kNow, "cli:root@ops-host", "disk\x1b[2J swap"}));
  r = ops_at(kNow + 42, {"status"});
  EXPECT_EQ(r.out,
            "outbound delivery is PAUSED\n  by     : cli:root@ops-host\n  reason : disk\\u{1b}[2J swap\n  since  : " +
                std::to_string(kNow) + " (42s ago)\n\nbounce notifications for earlier failures are still delivered.\n");
  // A user name from the environment is not trusted; sudo's is, as root under sudo.
  r = ops({"pause", "--reason", "x", "--yes"}, {{"USER", "mallory"}, {"SUDO_USER", "mallory"}, {"HOSTNAME", std::nullopt}});
  // SUDO_USER without SUDO_UID is ignored, so the name falls back to the account that runs the
  // tool. The literal expects root, so the test passes only where that account is root.
  EXPECT_EQ(queue::decode_pause(*get(Keyspace::queue_paused()))->by, "cli:root@unknown");
  r = ops({"pause", "--reason", "x", "--yes"}, {{"SUDO_USER", "alice"}, {"SUDO_UID", "1000"}});
  EXPECT_EQ(queue::decode_pause(*get(Keyspace::queue_paused()))->by, "cli:alice@ops-host");
  // A pause record that cannot be decoded reads as running. resume must still delete it, which the
  // check after it proves, and a second resume with nothing to delete succeeds as well.
  put(Keyspace::queue_paused(), "\x01junk");
  EXPECT_EQ(ops({"status"}).out, "outbound delivery is running\n");
  r = ops({"resume"});
  EXPECT_EQ(r.out, "outbound delivery resumed fleet-wide\n");
  EXPECT_FALSE(get(Keyspace::queue_paused()));
  EXPECT_EQ(ops({"resume"}).status, 0);
}

TEST_F(QueueOpsProgram, ListShowAndRelativeTimes) {
  EXPECT_EQ(ops({"list"}).out, "(no matching queue entries)\n");
  struct Due {
    std::string qid;
    uint64_t due;
    std::string shown;
  };
  // These sit on both sides of each change of unit: below 90 seconds the time is shown in seconds,
  // below 5400 in minutes, then in hours, each rounded down. So 90 / 60 gives 1m, 5399 / 60 gives
  // 89m and 5400 / 3600 gives 1h. A time already past is "due".
  const std::vector<Due> dues = {{"t-089", kNow + 89, "89s"}, {"t-090", kNow + 90, "1m"},
                                 {"t-5399", kNow + 5399, "89m"}, {"t-5400", kNow + 5400, "1h"},
                                 {"t-past", kNow - 5, "due"}};
  for (const auto& d : dues) put(Keyspace::queue_entry(d.due, d.qid), entry(d.qid).encode());
  // An owner of 12 characters is shown whole; one of 13 is cut to 11 plus an ellipsis, again 12
  // wide. The third entry's lease ends exactly at kNow, which already counts as expired.
  QueueEntry l12 = entry("l-12"), l13 = entry("l-13"), expired = entry("l-exp");
  l12.lease_owner = "abcdefghijkl";
  l12.lease_until = kNow + 30;
  l13.lease_owner = "abcdefghijklm";
  l13.lease_until = kNow + 31;
  expired.lease_owner = "old";
  expired.lease_until = kNow;
  for (const auto* e : {&l12, &l13, &expired}) put(Keyspace::queue_inflight(e->qid), e->encode());

  // Rebuilds one row of the table. pad never cuts, so a long state such as "leased:abcdefghijkl",
  // 19 characters in a 10-wide column, pushes the recipients to the right. It counts bytes, so it
  // fits only hop names in plain ASCII.
  auto line = [](std::string qid, std::string att, std::string retry, std::string state) {
    auto pad = [](std::string s, size_t w, bool left) {
      if (s.size() < w) {
        if (left)
          s.append(w - s.size(), ' ');
        else
          s.insert(0, w - s.size(), ' ');
      }
      return s;
    };
    return pad(qid, 34, true) + " " + pad("b.example", 26, true) + " " + pad(att, 4, false) + " " + pad(retry, 8, false) +
           "  " + pad(state, 10, true) + " r@b.example\n";
  };
  RunResult r = ops_at(kNow, {"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string header = "QID                                NEXT-HOP                    ATT    RETRY  STATE      RECIPIENTS\n";
  // Queued and leased rows are merged into one order by time, with the end of the lease standing
  // in for the due time: -5, 0, 30, 31, 89, 90, 5399 and 5400 seconds from kNow.
  EXPECT_EQ(r.out, header + line("t-past", "0", "due", "ready") + line("l-exp", "0", "due", "lease-expired") +
                       line("l-12", "0", "30s", "leased:abcdefghijkl") +
                       line("l-13", "0", "31s", "leased:abcdefghijk\xE2\x80\xA6") + line("t-089", "0", "89s", "ready") +
                       line("t-090", "0", "1m", "ready") + line("t-5399", "0", "89m", "ready") +
                       line("t-5400", "0", "1h", "ready") + "\n8 entries\n");
  struct Max {
    std::string value;
    size_t rows;
  };
  // A limit of 0 is raised to 1, a leading plus sign is accepted, and a limit above the number of
  // entries simply lists all eight.
  for (const Max& m : std::vector<Max>{{"0", 1}, {"+7", 7}, {"99999", 8}}) {
    r = ops_at(kNow, {"list", "--max", m.value});
    EXPECT_NE(r.out.find("\n" + std::to_string(m.rows) + (m.rows == 1 ? " entry\n" : " entries\n")), std::string::npos)
        << m.value << r.out;
  }
  r = ops_at(kNow, {"show", "--qid", "l-13"});
  EXPECT_EQ(r.out, header + line("l-13", "0", "31s", "leased:abcdefghijk\xE2\x80\xA6") +
                       "  accept_id : acc-l-13\n  sender    : a@x.example\n  lease     : owner=\"abcdefghijklm\" until=" +
                       std::to_string(kNow + 31) + "\n\n1 entry\n");
  EXPECT_EQ(ops_at(kNow, {"show", "--qid", "nope"}).out, "(no matching queue entries)\n");
  // Retry texts.
  r = ops_at(kNow, {"retry", "--qid", "t-5400"});
  EXPECT_EQ(r.out, "t-5400: brought forward (was due in 1h)\n  accept_id acc-t-5400\n  attempts were NOT reset \xE2\x80\x94 "
                   "this message still bounces on its\n  original schedule rather than getting a fresh one.\n");
  // The first retry moved the row's due time up to now, so the second finds nothing to bring
  // forward and says so.
  EXPECT_EQ(ops_at(kNow, {"retry", "--qid", "t-5400"}).out,
            "t-5400: already claimable; a runner will take it on its next tick\n");
  EXPECT_EQ(ops_at(kNow, {"retry", "--qid", "l-12"}).out,
            "l-12: already being delivered by \"abcdefghijkl\" (lease 30s left)\n");
  r = ops_at(kNow, {"retry", "--qid", "l-exp"});
  // An in-flight row has no due time of its own, hence the "-". Its lease has run out, so retry
  // may take it, unlike l-12 just above.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "l-exp: brought forward (was due in -)");
  r = ops_at(kNow, {"retry", "--qid", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "gone: not in the queue (already settled, or wrong qid)\n");

  // show prints every row of its queue id, in list order; widths count
  // characters, not bytes.
  QueueEntry again = entry("l-13");
  // The literal is split because a hex escape takes every hex digit after it: written in one
  // piece, the "c" of "cher" would become part of \xBC.
  again.domain = "b\xC3\xBC" "cher.example";  // bücher.example
  // The leased l-13 row stays where it is, so the same queue id now has two rows. This one is due
  // in 7 seconds and is printed before the lease ending in 31.
  put(Keyspace::queue_entry(kNow + 7, "l-13"), again.encode());
  r = ops_at(kNow, {"show", "--qid", "l-13"});
  // The name has 14 characters but 15 bytes, so correct padding to 26 is 12 spaces; counting bytes
  // would give 11. The line helper pads by bytes, so this row is spelled out by hand.
  const std::string hop = std::string("b\xC3\xBC" "cher.example") + std::string(26 - 14, ' ');
  EXPECT_EQ(r.out, header + "l-13" + std::string(30, ' ') + " " + hop + "    0       7s  ready      r@b.example\n" +
                       "  accept_id : acc-l-13\n  sender    : a@x.example\n  lease     : owner=\"\" until=0\n" +
                       line("l-13", "0", "31s", "leased:abcdefghijk\xE2\x80\xA6") +
                       "  accept_id : acc-l-13\n  sender    : a@x.example\n  lease     : owner=\"abcdefghijklm\" until=" +
                       std::to_string(kNow + 31) + "\n\n2 entries\n");
}

TEST_F(QueueOpsProgram, BounceOfASendmailEntryDeliversTheNotification) {
  const std::string id = sendmail("r@b.example, s@b.example");
  const std::string qid = id.substr(0, id.size());  // "send-...-0"
  // Kept to compare times later: the bounce must change the state of the ledger row but not its
  // time.
  auto ledger_before = store::decode_audit(*get(Keyspace::audit("acc-" + qid)));
  ASSERT_TRUE(ledger_before);
  // Runs on the real clock, because the body comes from the S3 server, which would refuse requests
  // signed at a frozen time.
  RunResult r = ops({"bounce", "--qid", qid, "--yes"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.out, "bounced " + qid + "\n  accept_id acc-" + qid +
                       " -> Bounced (CT1 reconciled)\n  DSN delivered to the sender's mailbox\n");
  // The entry is gone, the ledger says bounced with its old time.
  EXPECT_EQ(ops({"list"}).out, "(no matching queue entries)\n");
  auto ledger = store::decode_audit(*get(Keyspace::audit("acc-" + qid)));
  EXPECT_EQ(ledger->state, store::AuditState::Bounced);
  EXPECT_EQ(ledger->time, ledger_before->time);
  // The pending marker set by the settle must be gone once the notification is delivered; left
  // behind, a later pass would find it again.
  EXPECT_FALSE(get(Keyspace::dsn_due(qid)));
  // The notification, read back through the store and parsed by Python's email package.
  auto msgs = inbox();
  ASSERT_EQ(msgs.size(), 1u);
  auto dsn = parse_dsn(msgs[0]);
  EXPECT_TRUE(dsn["defects"].empty()) << dsn.dump();
  EXPECT_EQ(dsn["from"], "MAILER-DAEMON@mx.cell.example");
  EXPECT_EQ(dsn["to"], "a@x.example");
  EXPECT_EQ(dsn["subject"], "Undelivered Mail Returned to Sender");
  EXPECT_EQ(dsn["auto_submitted"], "auto-replied");
  EXPECT_EQ(dsn["content_type"], "multipart/report");
  EXPECT_EQ(dsn["report_type"], "delivery-status");
  const uint64_t date = dsn["date"];
  EXPECT_LE(date, core::now_secs());
  EXPECT_GE(date + 120, core::now_secs());
  // rfind with position 0 tests for a prefix. The queue id in the Message-ID is what lets the
  // later tests tie a notification to its bounce.
  EXPECT_EQ(std::string(dsn["message_id"]).rfind("<dsn-" + qid + "-", 0), 0u);
  ASSERT_EQ(dsn["parts"].size(), 3u);
  EXPECT_EQ(dsn["parts"][0]["content_type"], "text/plain");
  const std::string text = dsn["parts"][0]["text"];
  EXPECT_NE(text.find("This is the mail system at host mx.cell.example."), std::string::npos);
  for (const char* rc : {"r@b.example", "s@b.example"})
    EXPECT_NE(text.find(std::string("<") + rc + ">: 550 5.1.1 administratively bounced by an operator"), std::string::npos);
  const auto& status = dsn["parts"][1];
  EXPECT_EQ(status["content_type"], "message/delivery-status");
  EXPECT_EQ(status["per_message"]["Reporting-MTA"], "dns; mx.cell.example");
  ASSERT_EQ(status["recipients"].size(), 2u);
  EXPECT_EQ(status["recipients"][0]["Final-Recipient"], "rfc822; r@b.example");
  EXPECT_EQ(status["recipients"][1]["Final-Recipient"], "rfc822; s@b.example");
  for (const auto& rc : status["recipients"]) {
    EXPECT_EQ(rc["Action"], "failed");
    EXPECT_EQ(rc["Status"], "5.1.1");
    EXPECT_EQ(rc["Diagnostic-Code"], "smtp; 550 5.1.1 administratively bounced by an operator");
    // No remote server took part in an operator's bounce, so there is none to name.
    EXPECT_FALSE(rc.contains("Remote-MTA"));
  }
  EXPECT_EQ(dsn["parts"][2]["content_type"], "text/rfc822-headers");
  const std::string returned = dsn["parts"][2]["text"];
  EXPECT_NE(returned.find("Subject: the original"), std::string::npos);
  // The signature is not in kMail; tolvin-sendmail added it, so the returned headers come from the
  // stored message and not from the submitted text.
  EXPECT_NE(returned.find("DKIM-Signature: v=1; a=rsa-sha256;"), std::string::npos);
  EXPECT_EQ(returned.find("Hello."), std::string::npos);
  // Once settled it is gone.
  r = ops({"bounce", "--qid", qid, "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, qid + ": not in the queue (already settled, or wrong qid)\n");
}

TEST_F(QueueOpsProgram, ALiveLeaseIsRefusedAndOneEndingNowIsTaken) {
  QueueEntry e = entry("held");
  e.lease_owner = "runner-7";
  e.lease_until = kNow + 600;
  put(Keyspace::queue_inflight("held"), e.encode());
  // The entry is written straight into the in-flight rows without enqueue, so its ledger row has
  // to be made by hand for the bounce to flip.
  put(Keyspace::audit("acc-held"), store::encode_audit(store::AuditState::Queued, 5));
  RunResult r = ops_at(kNow, {"bounce", "--qid", "held", "--yes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "held: REFUSED \xE2\x80\x94 held by worker \"runner-7\" for another 10m.\nA live worker may be mid-delivery; "
            "bouncing under it risks the message being both delivered and reported failed.\nWait for the lease to "
            "expire, or stop that runner.\n");
  // A refused bounce must leave the row byte for byte as it was, lease included.
  EXPECT_EQ(get(Keyspace::queue_inflight("held")), e.encode());
  // faketime keeps the object store out: the entry has no body, and its DSN
  // goes out without returned headers.
  r = ops_at(kNow + 600, {"bounce", "--qid", "held", "--yes"}, file_store());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(get(Keyspace::queue_inflight("held")));
  EXPECT_EQ(store::decode_audit(*get(Keyspace::audit("acc-held")))->state, store::AuditState::Bounced);
}

// With 20,000 entries queued, the last one can still be shown, retried and
// bounced.
TEST_F(QueueOpsProgram, TheLastOfTwentyThousandEntries) {
  // Four transactions of 5,000 rows, so no single commit carries all 20,000. The keys and values
  // depend only on i, so a body that is run again writes the same rows.
  for (int chunk = 0; chunk < 4; ++chunk)
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (int i = chunk * 5000; i < (chunk + 1) * 5000; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "bulk-%05d", i);
        // Due times rise with i, so bulk-19999 is the very last row in queue order.
        tx.set(Keyspace::queue_entry(kNow + 100000 + i, id), entry(id).encode());
      }
    });
  RunResult r = ops_at(kNow, {"list", "--max", "20000"});
  // The listing stops at 10,000 rows although 20,000 were asked for. The show, retry and bounce
  // below therefore cannot find their entry by searching such a listing.
  EXPECT_NE(r.out.find("\n10000 entries\n"), std::string::npos);
  r = ops_at(kNow, {"show", "--qid", "bulk-19999"});
  EXPECT_NE(r.out.find("\nbulk-19999 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  accept_id : acc-bulk-19999\n"), std::string::npos) << r.out;
  EXPECT_EQ(ops_at(kNow, {"list", "--qid", "bulk-19999"}).out, "(no matching queue entries)\n")
      << "list filters its first --max entries";
  r = ops_at(kNow, {"retry", "--qid", "bulk-19999"});
  // 100000 + 19999 = 119999 seconds, which divided by 3600 and rounded down is 33 hours.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "bulk-19999: brought forward (was due in 33h)");
  r = ops_at(kNow, {"show", "--qid", "bulk-19999"});
  // One row proves that retry moved the entry; a copy left at the old due time would make it two.
  EXPECT_NE(r.out.find("\n1 entry\n"), std::string::npos) << r.out;
  // The retry has moved bulk-19999 to the front, so bulk-19998 is now the last row and the one
  // that tests reaching the far end.
  r = ops_at(kNow, {"bounce", "--qid", "bulk-19998", "--yes"}, file_store());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "bounced bulk-19998\n  accept_id acc-bulk-19998 -> Bounced (CT1 reconciled)\n  DSN delivered to the "
                   "sender's mailbox\n");
}

// A bounce killed after its settle leaves its notification pending; the
// next bounce's pass delivers it, once.
TEST_F(QueueOpsProgram, ABounceKilledAfterItsSettleLeavesItsNotificationToTheNextPass) {
  const std::string first = sendmail("r@b.example");
  const std::string second = sendmail("t@c.example");
  // An object store that takes connections and never answers: the bounce
  // settles, then hangs fetching the body for the returned headers.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
  // for the URL.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(sock, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string silent = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  ts::ChildOptions o;
  o.env = env({{"TOLVIN_S3_ENDPOINT", silent}});
  {
    ts::Child bounce(test::program_path("tolvin-queue-ops"), {"bounce", "--qid", first, "--yes"}, o);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // This marker is written by the settle, so seeing it means the bounce is committed while its
    // notification is still undelivered. Killing the child any earlier could leave the entry
    // simply queued.
    while (!get(Keyspace::dsn_due(first))) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the bounce never settled";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bounce.kill_now();
    bounce.wait();
  }
  // Closed only after the child is dead. Closing it earlier would reset the child's connection and
  // end the hang that the test depends on.
  close(sock);
  EXPECT_EQ(store::decode_audit(*get(Keyspace::audit("acc-" + first)))->state, store::AuditState::Bounced);
  EXPECT_TRUE(inbox().empty());
  // This run gets the working S3 server. Its pass handles whatever notifications are pending, so
  // it delivers the first bounce's as well as its own.
  RunResult r = ops({"bounce", "--qid", second, "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(get(Keyspace::dsn_due(first)));
  auto msgs = inbox();
  ASSERT_EQ(msgs.size(), 2u);
  // One notification for each bounce.
  int of_first = 0, of_second = 0;
  for (const auto& m : msgs) {
    const std::string id = parse_dsn(m)["message_id"];
    // The "-" after the queue id keeps an id from matching a longer one that begins with it. The
    // comparison adds 0 or 1.
    of_first += id.rfind("<dsn-" + first + "-", 0) == 0;
    of_second += id.rfind("<dsn-" + second + "-", 0) == 0;
  }
  EXPECT_EQ(of_first, 1);
  EXPECT_EQ(of_second, 1);
}

// A delivery runner (claim, then settle with a random outcome) works beside
// operator bounces and retries, everything under injected database faults.
TEST_F(QueueOpsProgram, RunnerBouncesAndRetriesUnderFaultsKeepTheInvariants) {
  const int kEntries = 24;
  store::BlobStore::connect(s3.config(bucket)).ensure_bucket();
  // Enqueues through the fault-free database, so every entry surely starts with one row and a
  // ledger row stamped t0, the time checked at the end.
  queue::OutboundQueue plain(db);
  const uint64_t t0 = core::now_secs();
  for (int i = 0; i < kEntries; ++i) plain.enqueue(entry("e" + std::to_string(i)), t0);
  // After commit_unknown_result the write may or may not have been applied, so a retry can meet
  // its own earlier effect; not_committed means it was not applied. Together they test that
  // repeating a claim, settle, bounce or retry neither loses an entry nor sends a second
  // notification.
  const std::string faults = "commit_unknown_result:0.2,not_committed:0.2";
  // Set just while the faulty handle is opened, so db stays free of faults, and before the thread
  // starts, since changing the environment beside running threads is not safe. The child programs
  // get the setting through their own environment.
  setenv("TOLVIN_FDB_FAULTS", faults.c_str(), 1);
  fdb::Database faulty = fdb::Database::open_embedded(cell.dir());
  unsetenv("TOLVIN_FDB_FAULTS");
  store::Store st(db, store::BlobStore::connect(s3.config(bucket)));
  std::atomic<bool> stop{false};
  // The thread borrows stop and faulty by reference, so it must be joined before they go out of
  // scope. The fixed seed repeats the sequence of picks, not the interleaving with the child
  // programs.
  std::thread runner([&] {
    queue::OutboundQueue q(faulty);
    std::mt19937 rng(7);
    while (!stop) {
      const uint64_t now = core::now_secs();
      for (const auto& item : q.list(100)) {
        if (item.in_flight) continue;
        // The listing may be out of date by now, since an operator's bounce can take the entry in
        // between. Only a result holding Claimed is settled; anything else is passed over.
        auto c = q.claim_one(item.entry.qid, "runner", now);
        if (auto* claimed = std::get_if<queue::Claimed>(&c)) {
          // The pick is cast straight to the outcome, so the values 0 to 2 must remain valid
          // outcomes. Pick 1 goes with a temporary 451 reply, the other two with a permanent 550.
          const int pick = static_cast<int>(rng() % 3);
          q.settle(claimed->entry, {static_cast<queue::OutcomeKind>(pick), "mx.b.example", pick == 1 ? "451 4.3.0 try later" : "550 5.7.1 no"}, now);
        }
      }
    }
  });
  // Bounces go to e0, e3 up to e21 and retries to e1, e4 up to e22; the remaining third is left to
  // the runner. Exit statuses are not checked, because the runner may hold or have settled the
  // entry first.
  for (int i = 0; i < kEntries; i += 3) {
    ops({"bounce", "--qid", "e" + std::to_string(i), "--yes"}, {{"TOLVIN_FDB_FAULTS", faults}});
    ops({"retry", "--qid", "e" + std::to_string(i + 1)}, {{"TOLVIN_FDB_FAULTS", faults}});
  }
  // The runner must have stopped before anything is counted, or rows and notifications could
  // change between the checks below.
  stop = true;
  runner.join();
  // Leftover notifications of the runner's bounces go out too.
  queue::OutboundQueue q(db);
  admin::provision::ProvisionRegistry reg(db);
  q.process_dsn_due(st, [&](std::string_view s) -> std::optional<queue::DsnMailbox> {
    auto c = reg.mailbox_coords(s);
    if (!c) return std::nullopt;
    return queue::DsnMailbox{c->tenant_id, c->account};
  }, core::now_secs(), 1000);

  std::map<std::string, int> dsns;
  for (const auto& m : inbox()) {
    std::string id = parse_dsn(m)["message_id"];
    // "<dsn-" is 5 characters long, so the id runs from there to the next "-": "<dsn-e7-..." gives
    // "e7". This works because the ids here contain no "-", unlike those from sendmail.
    dsns[id.substr(5, id.find('-', 5) - 5)]++;
  }
  // Counts the in-flight row by its key and the queued rows from the listing, skipping leased ones
  // there so that they are not counted twice. A result of 2 would mean the entry exists in both
  // places.
  auto rows_of = [&](const std::string& qid) {
    int n = get(Keyspace::queue_inflight(qid)) ? 1 : 0;
    for (const auto& item : q.list(10000)) n += !item.in_flight && item.entry.qid == qid;
    return n;
  };
  for (int i = 0; i < kEntries; ++i) {
    const std::string qid = "e" + std::to_string(i);
    const auto ledger = store::decode_audit(*get(Keyspace::audit("acc-" + qid)));
    ASSERT_TRUE(ledger) << qid;
    const int rows = rows_of(qid);
    // The ledger state decides what else may exist: a queued entry has exactly one row and no
    // notification, a delivered one has neither, and a bounced one has no row and exactly one
    // notification, whether the runner or an operator bounced it.
    switch (ledger->state) {
      case store::AuditState::Queued:
        EXPECT_EQ(rows, 1) << qid << " lost";
        EXPECT_EQ(dsns[qid], 0) << qid;
        break;
      case store::AuditState::Delivered:
        EXPECT_EQ(rows, 0) << qid;
        EXPECT_EQ(dsns[qid], 0) << qid << ": a DSN without a bounce";
        break;
      case store::AuditState::Bounced:
        EXPECT_EQ(rows, 0) << qid;
        EXPECT_EQ(dsns[qid], 1) << qid << ": one notification per bounce";
        break;
      default:
        ADD_FAILURE() << qid << " ledger kind " << int(ledger->state);
    }
    EXPECT_EQ(ledger->time, t0) << qid;
  }
  EXPECT_FALSE(get(Keyspace::dsn_due_prefix() + "e"));
}

}  // namespace
