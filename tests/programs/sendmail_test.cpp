// tolvin-sendmail run as a program against a temporary embedded cell and a
// real S3 server; the queue rows are read back with an independent decoder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dkim_oracle.hpp"
#include "harness.hpp"
#include "mail_cell.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Sendmail.*");
// Off the cluster: it is timed against the engine's pace.
TOLVIN_NOT_ON_CLUSTER("Sendmail.EightRunsInOneSecondLeaveEightEntries");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
namespace ts = tolvin::test_support;
namespace fs = std::filesystem;

// Has CRLF line ends and its own Date and Message-ID, so nothing needs adding to the message
// itself; the first test expects these bytes unchanged at the end of the stored object.
const std::string kMail =
    "From: A <a@x.example>\r\nTo: r@B.example, s@a.example\r\nSubject: hello\r\nDate: Mon, 01 Jan 2024 00:00:00 "
    "+0000\r\nMessage-ID: <1@x.example>\r\n\r\nHello there.\r\n";

// Runs the program and then looks at its effects from outside: rows through a Python decoder and
// bodies through a separate S3 client. An encoding mistake shared by the program's own writer and
// reader would therefore still be seen.
class Sendmail : public test::MailCell {
 protected:
  RunResult sendmail(const std::vector<std::string>& args, const std::string& input, EnvChanges extra = {}) {
    // emplace leaves an existing entry alone, so a test that passes its own selector keeps it.
    extra.emplace("TOLVIN_DKIM_SELECTOR", "sel1");
    return test::run("tolvin-sendmail", args, env(extra), input);
  }
  // Looks for the bucket's directory in the server's data directory, which sends no request and so
  // cannot itself create anything.
  bool bucket_touched() const { return fs::exists(fs::path(s3.data_dir()) / bucket); }

  // Every queue and ledger row of the cell, decoded by the Python decoder.
  std::vector<nlohmann::json> rows() {
    // Both ranges are read in one transaction, so queue and ledger belong to the same moment. The
    // vector is built inside the function, so an attempt that is retried starts empty and rows are
    // not collected twice.
    auto kvs = fdb::read(db, [&](fdb::Transaction& tx) {
      std::vector<fdb::KeyValue> out;
      // The NUL is appended as a character because a string built from a literal would end before
      // it.
      for (const std::string& p : {Keyspace::queue_prefix(), std::string("audit") + '\0'})
        for (auto& [k, v] : store::range_kv(tx, p, Keyspace::prefix_end(p), store::kNoLimit, false))
          out.push_back({std::move(k), std::move(v)});
      return out;
    });
    std::string input;
    // Keys and values are binary and may hold newlines or NULs; as hex, each row fits on one line
    // of the script's input.
    for (const auto& kv : kvs) input += core::hex(kv.key) + " " + core::hex(kv.value) + "\n";
    ts::RunOptions o;
    o.stdin_data = input;
    // The script is found relative to this source file: two parents up from
    // tests/programs/sendmail_test.cpp is tests, and support/queue_rows.py lies below that. Moving
    // either file breaks the path.
    auto r = ts::run_to_end({"/usr/bin/python3", (fs::path(__FILE__).parent_path().parent_path() / "support/queue_rows.py").string()}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<nlohmann::json> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      out.push_back(nlohmann::json::parse(r.out.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }
  std::vector<nlohmann::json> of(const std::vector<nlohmann::json>& all, const std::string& kind) {
    std::vector<nlohmann::json> out;
    for (const auto& r : all)
      if (r["row"] == kind) out.push_back(r);
    return out;
  }
  std::string object(const std::string& blob_hex) {
    store::blobtest::CurlS3 curl(s3.endpoint(), bucket, s3.region(), s3.access_key(), s3.secret_key());
    // Objects are filed under the first two hex digits of their hash: one beginning ab12 is at
    // blobs/ab/ab12 and so on.
    auto a = curl.get("blobs/" + blob_hex.substr(0, 2) + "/" + blob_hex);
    EXPECT_EQ(a.http, 200);
    return a.body;
  }
};

TEST_F(Sendmail, QueuesOneEntryPerDomainAndStoresTheSignedBody) {
  const uint64_t before = core::now_secs();
  // The list has a leading blank, a blank after the comma, a domain with a capital and two
  // trailing commas. Blanks are trimmed and empty parts dropped, so two recipients in two domains
  // remain.
  RunResult r = sendmail({"--from", "a@x.example", "--to", " r@B.example, s@a.example,,"}, kMail);
  const uint64_t after = core::now_secs();
  ASSERT_EQ(r.status, 0) << r.err;
  auto all = rows();
  auto queued = of(all, "queued");
  auto ledger = of(all, "ledger");
  ASSERT_EQ(queued.size(), 2u);
  ASSERT_EQ(ledger.size(), 2u);
  // Puts the entries in the order of their number suffix, so that index n below can be compared
  // with the suffix n.
  std::sort(queued.begin(), queued.end(), [](auto& a, auto& b) { return a["entry"]["qid"] < b["entry"]["qid"]; });
  const std::string qid0 = queued[0]["entry"]["qid"];
  // A qid is the run's id, a dash and the entry's number; cutting two characters turns
  // "send-...-0" into the shared id. This works because the suffix is a single digit here.
  const std::string id = qid0.substr(0, qid0.size() - 2);
  EXPECT_EQ(id.rfind("send-", 0), 0u);
  const std::string blob = queued[0]["entry"]["blob"];
  EXPECT_EQ(r.out, "queued 2 recipient-domain(s); blob " + blob.substr(0, 8) + "; accept-ids: acc-" + id + "-0, acc-" +
                       id + "-1\n");
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> domains = {"a.example", "b.example"};
  const std::vector<std::string> rcpts = {"s@a.example", "r@B.example"};
  for (size_t n = 0; n < 2; ++n) {
    const auto& q = queued[n];
    const auto& e = q["entry"];
    EXPECT_EQ(e["qid"], id + "-" + std::to_string(n));
    EXPECT_EQ(q["key_qid"], e["qid"]);
    EXPECT_EQ(e["accept_id"], "acc-" + id + "-" + std::to_string(n));
    EXPECT_EQ(e["tenant"], tenant);
    EXPECT_EQ(e["sender"], "a@x.example");
    EXPECT_EQ(e["domain"], domains[n]);
    EXPECT_EQ(e["rcpts"], nlohmann::json::array({rcpts[n]}));
    EXPECT_EQ(e["blob"], blob);
    EXPECT_EQ(e["route"], "default");
    // From here on the values of an entry that no delivery worker has picked up yet: no attempts,
    // no lease and no relay.
    EXPECT_EQ(e["attempts"], 0);
    EXPECT_EQ(e["lease_until"], 0);
    EXPECT_EQ(e["lease_owner"], "");
    EXPECT_TRUE(e["relay"].is_null());
    const uint64_t due = q["due"];
    // The entry is due at the time of acceptance, bracketed by clock readings from before and
    // after the run, so it can be delivered at once.
    EXPECT_GE(due, before);
    EXPECT_LE(due, after);
    bool found = false;
    for (const auto& l : ledger)
      if (l["accept_id"] == e["accept_id"]) {
        found = true;
        EXPECT_EQ(l["kind"], 0);
        EXPECT_EQ(l["time"], due);
      }
    EXPECT_TRUE(found);
  }
  // The object lies under its SHA-256, and python3-dkim verifies it.
  const std::string body = object(blob);
  EXPECT_EQ(core::hex(store::BlobId::for_bytes(body).raw()), blob);
  // The size counts the stored object, signature included, and is therefore larger than the mail
  // given on stdin.
  EXPECT_EQ(queued[0]["entry"]["size"], body.size());
  // What the program adds goes in front; changing even one byte of the original would fail here.
  EXPECT_EQ(body.substr(body.size() - kMail.size()), kMail);
  auto v = ts::dkim_verify_with_key(body, txt);
  EXPECT_TRUE(v.pass) << v.detail;
}

TEST_F(Sendmail, LfOnlyMailVerifiesAsStoredAndAfterLineEndConversion) {
  // Bare LF line ends and an empty line at the end, two places where signer and verifier can
  // easily disagree about the bytes that are hashed.
  const std::string lf = "From: a@x.example\nTo: r@b.example\nSubject: lf\n\nline\n\n";
  RunResult r = sendmail({"--from", "a@x.example", "--to", "r@b.example"}, lf);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string blob = of(rows(), "queued").at(0)["entry"]["blob"];
  const std::string body = object(blob);
  EXPECT_TRUE(ts::dkim_verify_with_key(body, txt).pass);
  std::string crlf;
  for (size_t i = 0; i < body.size(); ++i) {
    // Adds a CR just where one is missing: "a\nb\r\n" becomes "a\r\nb\r\n". The test for i == 0
    // comes first so that the byte before the start is not read.
    if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) crlf += '\r';
    crlf += body[i];
  }
  // A relay that sends the message with CRLF changes the stored bytes; the signature has to hold
  // for that form as well.
  EXPECT_TRUE(ts::dkim_verify_with_key(crlf, txt).pass);
}

TEST_F(Sendmail, FailuresTouchNeitherTheObjectStoreNorTheCell) {
  const std::string mode_key = dir / "open.pem";
  // A copy of the working key, so the mode set next is the sole reason to refuse it.
  fs::copy_file(key_path, mode_key);
  chmod(mode_key.c_str(), 0644);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    EnvChanges env;
    std::string err;
  };
  // Wrong usage: the problem and the usage, status 2.
  for (const auto& [args, problem] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--to", "r@b.example"}, "missing --from <address>"},
           {{"--to", "r@b.example", "--from"}, "missing --from <address>"},
           {{"--from", "a@x.example"}, "missing --to <address[,address...]>"},
           {{"--from", "a@x.example", "--to", "r@b.example", "--bcc", "e@evil.example"}, "unknown option \"--bcc\""}}) {
    RunResult r = sendmail(args, kMail, {});
    EXPECT_EQ(r.status, 2) << problem;
    EXPECT_TRUE(r.err.starts_with(problem + "\nusage: tolvin-sendmail --from <address>")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A key path naming a FIFO is refused, not opened and waited on for ever.
  const std::string fifo_key = dir / "key.fifo";
  ASSERT_EQ(::mkfifo(fifo_key.c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {{"--from", "a@x.example", "--to", "r@b.example"}, kMail, {{"TOLVIN_DKIM_KEY", fifo_key}},
       "Error: \"TOLVIN_DKIM_KEY not configured or unreadable\"\n"},
      {{"--from", "a@x.example", "--to", "r@b.example"}, "", {}, "Error: \"empty message on stdin\"\n"},
      {{"--from", "a@x.example", "--to", "r@b.example, nobody"}, kMail, {}, "Error: BadRecipient(\"nobody\")\n"},
      {{"--from", "a@x.example", "--to", "r@"}, kMail, {}, "Error: BadRecipient(\"r@\")\n"},
      {{"--from", "a@x.example", "--to", "r@b.example\r\nBcc: e@evil.example"}, kMail, {},
       "Error: BadRecipient(\"r@b.example\\r\\nBcc: e@evil.example\")\n"},
      {{"--from", "a@x.example", "--to", "<r@b.example>"}, kMail, {}, "Error: BadRecipient(\"<r@b.example>\")\n"},
      {{"--from", "a @x.example", "--to", "r@b.example"}, kMail, {}, "Error: \"bad sender address: a @x.example\"\n"},
      {{"--from", "a@x.example", "--to", "r@b.example"}, kMail, {{"TOLVIN_DKIM_KEY", std::nullopt}},
       "Error: \"TOLVIN_DKIM_KEY not configured or unreadable\"\n"},
      {{"--from", "a@x.example", "--to", "r@b.example"}, kMail, {{"TOLVIN_DKIM_KEY", dir / "missing.pem"}},
       "Error: \"TOLVIN_DKIM_KEY not configured or unreadable\"\n"},
      {{"--from", "a@x.example", "--to", "r@b.example"}, kMail, {{"TOLVIN_DKIM_KEY", mode_key}},
       "Error: \"TOLVIN_DKIM_KEY not configured or unreadable\"\n"},
      {{"--from", "a@x.example", "--to", "r@b.example"}, kMail, {{"TOLVIN_DKIM_DOMAIN", std::nullopt}},
       "Error: \"TOLVIN_DKIM_KEY not configured or unreadable\"\n"},
  };
  for (const auto& c : cases) {
    RunResult r = sendmail(c.args, c.input, c.env);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("queued"), std::string::npos) << r.out;
  }
  // Checked once after all the cases, which is enough because a trace left by any one of them
  // would still be there.
  EXPECT_FALSE(bucket_touched());
  EXPECT_TRUE(rows().empty());
  // The key problems are logged with their reasons.
  RunResult r = sendmail({"--from", "a@x.example", "--to", "r@b.example"}, kMail, {{"TOLVIN_DKIM_KEY", mode_key}});
  EXPECT_NE(r.out.find("cannot read DKIM key"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("group or others may read it"), std::string::npos) << r.out;
  // Into a pipe (or a file) the log lines carry no colour codes, NO_COLOR or not.
  r = sendmail({"--from", "a@x.example", "--to", "r@b.example"}, kMail,
               {{"TOLVIN_DKIM_KEY", mode_key}, {"NO_COLOR", std::nullopt}});
  EXPECT_NE(r.out.find("cannot read DKIM key"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// The key and the settings are checked before the message is read, and no
// more than the largest message the store takes is read: one byte more is
// refused whole, nothing queued.
TEST_F(Sendmail, TheKeyComesBeforeTheMessageAndABiggerMessageQueuesNothing) {
  const std::string bin = test::program_path("tolvin-sendmail");
  // The argument after the command line becomes the shell's $0, so the program's path is not
  // pasted into shell text and needs no quoting of its own beyond "$0".
  auto shell = [&](const std::string& line, EnvChanges extra) {
    extra.emplace("TOLVIN_DKIM_SELECTOR", "sel1");
    return test::run("/bin/sh", {"-c", line, bin}, env(extra), "", 120);
  };
  const std::string sendmail = "\"$0\" --from a@x.example --to r@b.example";
  // An endless input: what is wrong with the key or the settings is said
  // without reading it.
  struct Case {
    EnvChanges env;
    int status;
    std::string err;
  };
  // A key problem ends with status 1, a setting that cannot be used with 2. The byte 0xff is not
  // valid UTF-8 and comes back in the message as \x{ff}.
  for (const Case& c : std::vector<Case>{
           {{{"TOLVIN_DKIM_KEY", dir / "missing.pem"}}, 1, "Error: \"TOLVIN_DKIM_KEY not configured or unreadable\"\n"},
           {{{"FDB_CLUSTER_FILE", ""}}, 2, "tolvin-sendmail: FDB_CLUSTER_FILE must name a cluster file, got \"\"\n"},
           {{{"TOLVIN_S3_ENDPOINT", "http://s3\xff"}}, 2,
            "tolvin-sendmail: TOLVIN_S3_ENDPOINT must be UTF-8 text, got \"http://s3\\x{ff}\"\n"}}) {
    // exec replaces the shell, so the status and stderr compared below are the program's own.
    const RunResult r = shell("exec " + sendmail + " </dev/zero", c.env);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
  }
  // Exactly one byte over the limit. The status of a pipeline is that of its last command, so it
  // is the program's and not that of head.
  const RunResult r = shell("head -c " + std::to_string(store::kMaxMessageBytes + 1) + " /dev/zero | " + sendmail, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: \"the message on standard input is larger than " + std::to_string(store::kMaxMessageBytes) +
                       " bytes, the largest the store takes; nothing was queued\"\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(bucket_touched());
  EXPECT_TRUE(rows().empty());
}

TEST_F(Sendmail, TheTenantIsTheSendersOwn) {
  admin::provision::ProvisionRegistry reg(db);
  const std::string other = reg.create_tenant("other", "plan", "cell-1").id;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // For a hosted sender the tenant follows from the account, found whatever the letter case, and
  // --tenant may just confirm it. A sender without an account has to name a tenant, and that
  // tenant must exist.
  const std::vector<Case> cases = {
      {{"--from", "A@X.example", "--to", "r@b.example"}, 0, ""},
      {{"--from", "a@x.example", "--to", "r@b.example", "--tenant", tenant}, 0, ""},
      {{"--from", "a@x.example", "--to", "r@b.example", "--tenant", other}, 1,
       "Error: \"--tenant " + other + " is not the tenant of a@x.example (" + tenant + ")\"\n"},
      {{"--from", "stranger@remote.example", "--to", "r@b.example"}, 1,
       "Error: \"stranger@remote.example is no hosted account; name its tenant with --tenant <id>\"\n"},
      {{"--from", "stranger@remote.example", "--to", "r@b.example", "--tenant", "no-such"}, 1,
       "Error: \"no tenant no-such\"\n"},
      {{"--from", "stranger@remote.example", "--to", "r@b.example", "--tenant", other}, 0, ""},
  };
  size_t queued = 0;
  for (const auto& c : cases) {
    RunResult r = sendmail(c.args, kMail);
    EXPECT_EQ(r.status, c.status) << c.args[1] << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) ++queued;
    // Counted after each case, so a refused run that still queued something is caught at that
    // case. A success adds one entry, since there is a single recipient domain.
    EXPECT_EQ(of(rows(), "queued").size(), queued);
  }
  std::set<std::string> tenants;
  for (const auto& q : of(rows(), "queued")) tenants.insert(q["entry"]["tenant"]);
  // Shows that the stranger's entry was filed under the tenant named for it and the other two
  // under the sender's own.
  EXPECT_EQ(tenants, (std::set<std::string>{tenant, other}));
}

TEST_F(Sendmail, EightRunsInOneSecondLeaveEightEntries) {
  // The clock frozen at the present second (the object store refuses skewed times).
  const uint64_t second = core::now_secs();
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 8; ++i)
    runs.push_back(std::async(std::launch::async, [&] {
      return sendmail({"--from", "a@x.example", "--to", "r@b.example"}, kMail, test::frozen_clock(second));
    }));
  // Each future is collected here, so all eight runs have ended before the rows are read.
  for (auto& f : runs) {
    RunResult r = f.get();
    EXPECT_EQ(r.status, 0) << r.err;
  }
  auto queued = of(rows(), "queued");
  ASSERT_EQ(queued.size(), 8u);
  std::set<std::string> qids;
  for (const auto& q : queued) {
    // Confirms that the frozen clock reached the program; without that, distinct ids could come
    // from the time alone.
    EXPECT_EQ(q["due"], second);
    qids.insert(q["entry"]["qid"]);
  }
  EXPECT_EQ(qids.size(), 8u);
  EXPECT_EQ(of(rows(), "ledger").size(), 8u);
}

TEST_F(Sendmail, RetriedCommitsLeaveOneEntryAndOneLedgerRowPerDomain) {
  for (int run = 0; run < 4; ++run) {
    // not_committed means that the commit was certainly not applied, while commit_unknown_result
    // leaves it open. The retry must write again after the first and must not add a second entry
    // after the other.
    RunResult r = sendmail({"--from", "a@x.example", "--to", "r@b.example,s@c.example,t@d.example"}, kMail,
                           {{"TOLVIN_FDB_FAULTS", "commit_unknown_result:0.3,not_committed:0.2"}});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto all = rows();
  auto queued = of(all, "queued");
  // Four runs with three recipient domains each make 12 entries; more would mean a repeated
  // commit, fewer a lost one.
  ASSERT_EQ(queued.size(), 12u);
  std::map<std::string, int> per_accept;
  for (const auto& q : queued) per_accept[q["entry"]["accept_id"]]++;
  // The total alone could hide one duplicate and one loss that cancel out; a count of one per
  // accept id cannot.
  for (const auto& [a, n] : per_accept) EXPECT_EQ(n, 1) << a;
  EXPECT_EQ(of(all, "ledger").size(), 12u);
}

}  // namespace
