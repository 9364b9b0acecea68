// tolvin-tlsrpt-ingest and tolvin-dmarc-ingest run as programs over a rua
// mailbox filled through the store, against a temporary embedded cell and a
// real S3 server.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "faults.hpp"
#include "harness.hpp"
#include "program_s3.hpp"
#include "report_mail.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/reports.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("ReportIngest.*");

namespace {

using namespace tolvin;
namespace rm = tolvin::test_support::reports;
using store::Keyspace;
using test::EmbeddedCell;
using test::EnvChanges;
using test::RunResult;
using Rows = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// Begin date shared by the report documents here that set no date of their own. Expected keys are
// built from it, and later days add multiples of 86400: the next day starts at 1712016000.
constexpr uint64_t kApr1 = 1711929600;  // 2024-04-01T00:00:00Z

// What the sanitizers add to a program's peak resident set (shadow memory,
// freed blocks held in quarantine), in KiB.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSanitizerKib = 128 * 1024;
#else
// With zero, the peak memory bound in the header limits test keeps its plain value; the sanitizer
// build raises that bound by 131072 KiB.
constexpr long kSanitizerKib = 0;
#endif

// Gives the eight bytes of v with the highest first, so that keys holding dates sort bytewise in
// the same order as the numbers. kApr1 becomes 00 00 00 00 66 09 F9 00. The result can hold zero
// bytes itself, so a reader of such a key must skip a fixed eight bytes and not search for the
// next separator.
std::string be64(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// A single zero byte, built with a count because a std::string made from the literal "\0" would be
// empty. It separates the segments of a key, and appended to a key it gives the next possible key.
const std::string Z(1, '\0');

// The peak resident set, in KiB, of one run of a program, which must
// succeed. Started from a small process: a process's peak counts the memory
// of the one it was started from, and this test's is large.
long peak_kib(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) {
  // The small Python process starts the program, waits for it and prints its exit status and the
  // peak of its waited-for children. The program's own output is discarded, so that these two
  // numbers are what standard output holds.
  std::vector<std::string> argv{"python3", "-c",
                                "import resource, subprocess, sys\n"
                                "r = subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL,\n"
                                "                   stderr=subprocess.DEVNULL)\n"
                                "print(r.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)\n",
                                test::program_path(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::RunOptions options;
  options.env = env;
  const RunResult r = test_support::run_to_end(argv, options);
  // The -1 values make a run whose output cannot be parsed fail the status check too, after the
  // check on the sscanf count has shown what was printed.
  long status = -1, kib = -1;
  EXPECT_EQ(std::sscanf(r.out.c_str(), "%ld %ld", &status, &kib), 2) << r.out << r.err;
  EXPECT_EQ(status, 0) << program;
  return kib;
}

// What the programs should store for a document, worked out from the
// document itself.
store::DmarcSummary expected_dmarc(const rm::DmarcDoc& d) {
  // Builds the summary from the document without the program's parser, so the two can disagree. It
  // applies neither the limit on stored rows nor the replacement of bad bytes: a test that needs
  // those adjusts the result or compares the fields itself.
  store::DmarcSummary s;
  s.report_id = d.report_id;
  s.org = d.org;
  s.policy = d.p.value_or("unspecified");
  s.date_begin = d.begin;
  s.date_end = d.end;
  for (const rm::DmarcRow& r : d.rows) {
    // A row passes when either check passes, and its whole count then goes to the passing side.
    // For the document "small" below, counts 2 (pass) and 1 (both fail) give total 3, passing 2,
    // failing 1.
    const bool dkim = r.dkim == "pass", spf = r.spf == "pass";
    s.rows.push_back({r.source_ip.value_or("unknown"), r.disposition, r.header_from, r.count, dkim, spf});
    s.total_messages += r.count;
    if (dkim || spf) s.passing_messages += r.count;
  }
  // Derived by subtraction, so passing and failing add up to the total whatever the rows hold.
  s.failing_messages = s.total_messages - s.passing_messages;
  return s;
}

// The dates come in as numbers because the document carries them as text. Parsing them here would
// repeat the very step under test.
store::TlsRptSummary expected_tls(const rm::TlsDoc& d, uint64_t begin, uint64_t end) {
  store::TlsRptSummary s;
  s.report_id = d.report_id;
  s.org = d.org.value_or("unknown");
  s.date_begin = begin;
  s.date_end = end;
  // The blocks of the report are added into one summary, whichever domain they name. The same
  // summary is therefore expected under each domain of a report with several.
  for (const rm::TlsPolicyBlock& b : d.policies) {
    s.success += b.success;
    s.failure += b.failure;
    s.policy_types.push_back(b.type);
    // A failure's reason is its reason code when there is one, and otherwise the additional text.
    // The list is not shortened here, even for a report with more failures than are kept.
    for (const rm::TlsFailure& f : b.failures)
      s.failures.push_back({f.result_type, f.count, f.sending_mta_ip, f.receiving_mx, f.receiving_ip,
                            f.reason_code ? f.reason_code : f.additional});
  }
  // std::unique drops just adjacent repeats, so the sort has to come first. Blocks of types sts,
  // no-policy-found and tlsa end up as no-policy-found, sts, tlsa.
  std::sort(s.policy_types.begin(), s.policy_types.end());
  s.policy_types.erase(std::unique(s.policy_types.begin(), s.policy_types.end()), s.policy_types.end());
  return s;
}

// Gives each test its own cell, bucket, tenant and rua account, so uids and stored rows start from
// nothing. The order of the fields matters: db is opened from cell and store_ is built on db, and
// destruction in reverse order releases the store before the database and the cell.
class ReportIngest : public ::testing::Test {
 protected:
  // The server is shared, so the fresh bucket is what keeps the objects of one test apart from
  // those of another.
  ReportIngest() : s3_(test::shared_s3()) {
    bucket_ = test::fresh_bucket("reports");
    blob_config_ = s3_.config(bucket_);
    store_ = std::make_unique<store::Store>(db, store::BlobStore::connect(blob_config_));
    // Decides where a body lives: small ones inline in the cell, larger ones in the bucket.
    // tamper() needs the first kind and the lost-object test the second, so tests that depend on
    // the place assert the size or look the object up.
    store_->with_inline_max(4096);
    store_->blob()->ensure_bucket();
    admin::provision::ProvisionRegistry reg(db);
    // The tenant id is kept because it is part of the stored keys and of the "resolved" line that
    // the tests compare word for word.
    tenant = reg.create_tenant("acme", "plan", "cell").id;
    account = reg.create_account_full(tenant, "rua", "acme.example", "", "", {"dmarc@acme.example"}, 0).address;
  }

  // Points a started program at the same cell and bucket that the test fills through store_.
  // Without the S3 part a run could not fetch the larger bodies.
  EnvChanges env() const {
    EnvChanges e = cell.env();
    test::add_s3_env(e, blob_config_);
    return e;
  }
  // Values in extra replace those of env() under the same name, so a test can change one setting
  // and keep the rest.
  RunResult tlsrpt(const std::vector<std::string>& args, EnvChanges extra = {}) const {
    EnvChanges e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return test::run("tolvin-tlsrpt-ingest", args, e);
  }
  // The same merge as in tlsrpt(), for the DMARC program.
  RunResult dmarc(const std::vector<std::string>& args, EnvChanges extra = {}) const {
    EnvChanges e = env();
    for (auto& [k, v] : extra) e[k] = v;
    return test::run("tolvin-dmarc-ingest", args, e);
  }

  // Stores through the store itself and not over a mail protocol. std::get throws if the store
  // answers with something other than Appended, which fails the test on the spot. Uids in a new
  // mailbox count up from 1, and expected texts rely on that.
  uint64_t append(const std::string& body, const std::string& mailbox = "INBOX") {
    auto out = store_->append_message(tenant, account, mailbox, body, {});
    return std::get<store::Appended>(out).uid;
  }
  // Makes the inline body of a message no longer match its digest; returns
  // the digest in hex.
  std::string tamper(uint64_t uid) {
    // Expects an INBOX message whose body is inline: for a body in the bucket, writing this key
    // would not touch the bytes that are fetched.
    auto rec = store_->message_record(tenant, account, "INBOX", uid);
    const std::string key = Keyspace::blob_data(rec->blob_id);
    // The data changes while the message record keeps its old blob id. A later fetch computes
    // another SHA-256 than the id says and reports corruption with that id, which is why the
    // digest is returned for the expected text.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.set(key, "tampered bytes"); });
    return store::BlobId(rec->blob_id).hex();
  }
  // Reads the whole key range below prefix, page by page, with a separate read for each page. It
  // is not one snapshot, so call it when no program is writing.
  Rows rows(const std::string& prefix) {
    Rows out;
    const std::string end = Keyspace::prefix_end(prefix);
    std::string from = prefix;
    for (;;) {
      auto page = fdb::read(db, [&](fdb::Transaction& tx) { return tx.get_range(from, end, {}).get(); });
      for (auto& kv : page.kvs) out[kv.key] = kv.value;
      // The check for an empty page also protects back() on the next line, which needs at least
      // one row.
      if (!page.more || page.kvs.empty()) return out;
      // The last key plus a zero byte is its direct successor, so the next page neither repeats
      // that row nor skips one.
      from = page.kvs.back().key + Z;
    }
  }
  // The closing separator keeps a segment whose name merely begins the same way out of the result.
  Rows tenant_rows(const std::string& segment) {
    return rows(Keyspace::tenant_root(tenant) + Z + segment + Z);
  }

  EmbeddedCell cell;
  fdb::Database db = cell.open();
  store::blobtest::S3Server& s3_;
  std::string bucket_;
  store::BlobConfig blob_config_;
  std::unique_ptr<store::Store> store_;
  std::string tenant, account;
};

// An ordinary mail among the reports. It has to count as skipped and must not make the run fail.
const std::string kPlain = "From: someone@else.example\r\nTo: rua@acme.example\r\nSubject: hello\r\n\r\nNot a report.\r\n";

// The last line of a run that could not fetch n messages.
std::string unfetched(int n) {
  return "Error: \"" + std::to_string(n) +
         " message(s) could not be fetched (see the uid lines above); their reports were not read, a re-run reads "
         "them again\"\n";
}

// Runs both programs through the same table of wrong command lines. Mistakes in the arguments end
// with status 2 and a usage text; an address that the registry does not know is found later and
// ends with status 1 and no usage check.
TEST_F(ReportIngest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // of standard error
  };
  const std::string no_address = "--address is required (the rua mailbox)";
  const std::string no_domain = "--domain is required (the reported-on domain)";
  // An empty command line lacks both options and is answered with the address message, which fixes
  // the order of the checks. A value missing at the end of the line gets the same message as a
  // missing option.
  const std::vector<Case> cases = {
      {{}, 2, no_address},
      {{"--domain", "acme.example"}, 2, no_address},
      {{"--domain", "acme.example", "--address"}, 2, no_address},
      {{"--address", "rua@acme.example"}, 2, no_domain},
      {{"--address", "rua@acme.example", "--domain"}, 2, no_domain},
      // An option name is never another option's value.
      {{"--address", "--dry-run", "--domain", "acme.example"}, 2, no_address},
      {{"--address", "rua@acme.example", "--domain", "acme.example", "--dry-rn"}, 2, "unknown option \"--dry-rn\""},
      {{"--address", "rua@acme.example", "--domain", "a", "--domain", "b"}, 2, "--domain is given more than once"},
      {{"--address", "nobody@acme.example", "--domain", "d"}, 1,
       "Error: \"no account for nobody@acme.example in the provisioning registry\""},
  };
  for (const auto& prog : {"tolvin-tlsrpt-ingest", "tolvin-dmarc-ingest"}) {
    for (const Case& c : cases) {
      RunResult r = test::run(prog, c.args, env());
      // Brackets around each argument keep empty or missing values visible in a failure message.
      std::string shown;
      for (const auto& a : c.args) shown += "[" + a + "]";
      EXPECT_EQ(r.status, c.status) << prog << shown;
      EXPECT_EQ(r.out, "") << prog << shown;
      // Compares the first line alone, because usage text may follow it. If there is no newline,
      // find gives npos and substr takes the whole text.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << prog << shown;
      if (c.status == 2) {
        EXPECT_NE(r.err.find("\nusage: " + std::string(prog) + " --address"), std::string::npos);
      }
    }
    // Help is asked for without --domain and must still succeed, with the usage text on standard
    // output and nothing on standard error.
    RunResult help = test::run(prog, {"--address", "rua@acme.example", "--help"}, env());
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: " + std::string(prog) + " --address <rua mailbox> --domain <domain>\n"))
        << help.out;
    EXPECT_EQ(help.err, "");
  }
  // After the whole table neither program may have written a summary.
  EXPECT_TRUE(tenant_rows("tlsrpt").empty());
  EXPECT_TRUE(tenant_rows("dmarc").empty());
}

// Pins the complete output of a run that finds nothing: zero messages are a success, not an error.
TEST_F(ReportIngest, AnEmptyMailboxAndTheLastArgumentMailbox) {
  // Without --mailbox the walk reads INBOX; "Other" does not exist.
  RunResult r = dmarc({"--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  // With nothing stored the DMARC program says so on standard error and leaves standard output
  // empty. The TLS program below prints its own sentence on standard output instead.
  EXPECT_EQ(r.err, "resolved rua@acme.example -> tenant " + tenant +
                       "\nscanning 0 message(s) in rua@acme.example/INBOX\nparsed 0, stored 0, skipped 0 (not a "
                       "report)\nno stored reports for acme.example\n");
  EXPECT_EQ(r.out, "");
  // A mailbox that does not exist is scanned as an empty one, and --mailbox is accepted before the
  // required options.
  r = tlsrpt({"--mailbox", "Other", "--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "resolved rua@acme.example -> tenant " + tenant +
                       "\nscanning 0 message(s) in rua@acme.example/Other\nparsed 0, stored 0, skipped 0 (not a TLS "
                       "report)\n");
  // rfind with position 0 can match just at the start, so this is a prefix test. The same form is
  // used throughout for output whose tail is not pinned.
  EXPECT_EQ(r.out.rfind("no stored TLS reports for acme.example\n", 0), 0u) << r.out;

  // The walk only reads the mailbox: a suspended account's reports are
  // still ingested.
  admin::provision::ProvisionRegistry reg(db);
  const auto held = reg.create_account_full(tenant, "held", "acme.example", "", "", {}, 0);
  // The account is suspended before either run starts, so both programs meet it in that state.
  reg.set_account_status(held.id, admin::provision::AccountStatus::Suspended);
  const std::vector<std::string> args{"--address", "held@acme.example", "--domain", "acme.example"};
  for (const RunResult& held_run : {dmarc(args), tlsrpt(args)}) {
    r = held_run;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("resolved held@acme.example -> tenant " + tenant + "\nscanning 0 message(s)", 0), 0u) << r.err;
  }
}

// Follows five messages through a dry run, two real runs and three reports. Uids 1 and 2 are TLS
// reports, 3 is plain mail, 4 has a damaged body and 5 is a DMARC report. That gives parsed 2,
// skipped 2 and one message that could not be fetched.
TEST_F(ReportIngest, TlsMailboxThroughTheProgram) {
  // B then A: stored under A first. Also a block with no domain.
  const rm::TlsDoc two = {.report_id = "tls-two",
                          .policies = {{.type = "sts", .domain = "b.acme.example", .success = 10, .failure = 2,
                                        .failures = {{.result_type = "certificate-expired",
                                                      .sending_mta_ip = "2001:DB8::5",
                                                      .receiving_mx = "mx1.acme.example",
                                                      .reason_code = "expired",
                                                      .count = 2}}},
                                       {.type = "no-policy-found", .domain = "acme.example", .success = 5},
                                       {.type = "tlsa", .domain = ""}}};
  // A report big enough that its body lives in the object store.
  rm::TlsDoc big = {.report_id = "tls-big", .start = "2024-04-02T00:00:00Z", .end = "2024-04-02T23:59:59Z"};
  // The 300 failures are more than a stored summary keeps, while the block's own failure count
  // says 300. The two numbers must part ways in the stored value: 256 entries, count still 300.
  rm::TlsPolicyBlock many{.type = "sts", .domain = "acme.example", .success = 1, .failure = 300};
  for (int i = 0; i < 300; ++i)
    many.failures.push_back({.result_type = "starttls-not-supported",
                             .sending_mta_ip = "198.51.100." + std::to_string(i % 250),
                             .receiving_mx = "mx" + std::to_string(i) + ".acme.example"});
  big.policies.push_back(many);
  const std::string big_json = rm::tls_json(big);

  const uint64_t u1 = append(rm::message({{"application/tlsrpt+gzip", "r.json.gz", rm::gzip(rm::tls_json(two))}}));
  const uint64_t u2 = append(rm::message({{"application/octet-stream", "report.json", big_json}}));
  // Guards the premise of the large report: if its mail shrank to 4096 bytes or less it would be
  // inline, and this test would no longer read a TLS report from the bucket.
  ASSERT_GT(rm::message({{"application/octet-stream", "report.json", big_json}}).size(), 4096u);
  const uint64_t u3 = append(kPlain);
  // Holds the same report as uid 1, but its body is damaged next. It must show up as a failed
  // fetch and not as a third parsed report.
  const uint64_t u4 = append(rm::message({{"application/tlsrpt+json", std::nullopt, rm::tls_json(two)}}));
  const std::string digest = tamper(u4);
  const uint64_t u5 = append(rm::message({{"application/zip", "d.zip", rm::zip({{"d.xml", rm::dmarc_xml({})}})}}));
  // The expected texts below name uids literally, so a different numbering has to stop the test
  // here.
  ASSERT_EQ(std::vector<uint64_t>({u1, u2, u3, u4, u5}), (std::vector<uint64_t>{1, 2, 3, 4, 5}));

  // What a real run prints up to the damaged message. The address appears as it was typed on the
  // first line and as the account's own address on the second.
  const std::string head = "resolved DMARC@Acme.Example -> tenant " + tenant +
                           "\nscanning 5 message(s) in rua@acme.example/INBOX\n  uid 4: fetch failed: corruption "
                           "detected: inline blob sha256 " +
                           digest + "\n";
  // A dry run first: one line per report, nothing written.
  RunResult dry = tlsrpt({"--dry-run", "--address", "DMARC@Acme.Example", "--domain", "acme.example"});
  // A message that cannot be fetched makes even a dry run end with status 1.
  EXPECT_EQ(dry.status, 1) << dry.err;
  // Lines come in uid order, so both reports stand before the failed fetch. For tls-two, 10 + 0 +
  // 5 gives 15 ok over three blocks. The block with an empty domain is counted but adds no name to
  // the list.
  EXPECT_EQ(dry.err,
            "resolved DMARC@Acme.Example -> tenant " + tenant +
                "\nscanning 5 message(s) in rua@acme.example/INBOX\n"
                "  [dry-run] TLS report tls-two from Provider Inc. for acme.example,b.acme.example "
                "[1711929600..1712015999]: 15 ok, 2 failed, 3 policy block(s)\n"
                "  [dry-run] TLS report tls-big from Provider Inc. for acme.example [1712016000..1712102399]: 1 ok, "
                "300 failed, 1 policy block(s)\n"
                "  uid 4: fetch failed: corruption detected: inline blob sha256 " +
                digest + "\nparsed 2, stored 0, skipped 2 (not a TLS report)\n" + unfetched(1));
  EXPECT_EQ(dry.out.rfind("no stored TLS reports for acme.example\n", 0), 0u);
  EXPECT_TRUE(tenant_rows("tlsrpt").empty());

  // Two equal runs must leave equal rows. The second run still says "stored 3", since the number
  // counts writes and not new keys.
  for (int run = 0; run < 2; ++run) {
    RunResult r = tlsrpt({"--address", "DMARC@Acme.Example", "--domain", "acme.example"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Two parsed reports give three stored values because tls-two is written under both of its
    // domains.
    EXPECT_EQ(r.err, head + "parsed 2, stored 3, skipped 2 (not a TLS report)\n" + unfetched(1)) << "run " << run;
    Rows stored = tenant_rows("tlsrpt");
    const std::string root = Keyspace::tenant_root(tenant) + Z + "tlsrpt" + Z;
    store::TlsRptSummary s_two = expected_tls(two, kApr1, kApr1 + 86399);
    // The document spells the address 2001:DB8::5; it is stored in lower case, so the expected
    // value has to be changed to match.
    s_two.failures[0].sending_mta_ip = "2001:db8::5";
    store::TlsRptSummary s_big = expected_tls(big, kApr1 + 86400, kApr1 + 2 * 86400 - 1);
    // A key is the tenant root, the segment, the domain, the begin date as eight bytes and the
    // report id, with zero bytes between. Comparing the whole map also catches a row too many,
    // such as one for the block without a domain.
    const Rows want = {
        {root + "acme.example" + Z + be64(kApr1) + Z + "tls-two", store::encode_tlsrpt_summary(s_two)},
        {root + "acme.example" + Z + be64(kApr1 + 86400) + Z + "tls-big", store::encode_tlsrpt_summary(s_big)},
        {root + "b.acme.example" + Z + be64(kApr1) + Z + "tls-two", store::encode_tlsrpt_summary(s_two)},
    };
    EXPECT_EQ(stored, want) << "run " << run;
    // Indexing the map gives an empty value for a missing key, which then fails the assertion on
    // the decoded summary.
    auto back = store::decode_tlsrpt_summary(stored[root + "acme.example" + Z + be64(kApr1 + 86400) + Z + "tls-big"]);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->failures.size(), 256u);
    EXPECT_EQ(back->failure, 300u);
    // Index 255 is the last of the 256 entries, so this shows that the first ones in document
    // order were kept.
    EXPECT_EQ(back->failures[255].receiving_mx, "mx255.acme.example");
    // The trend of the domain: both reports, and the causes of the stored rows.
    EXPECT_EQ(r.out.rfind("TLS reports for acme.example: 2 report(s)\n\nday                  ok     failed  reports\n"
                          "2024-04-01           15          2        1  <-- failures\n"
                          "2024-04-02            1        300        1  <-- failures\n\ntotal: 16 ok, 302 failed\n",
                          0),
              0u)
        << r.out;
    // The causes part of the trend shows the sender's address in its stored lower-case form.
    EXPECT_NE(r.out.find("certificate-expired          mx1.acme.example                  2  2001:db8::5\n"),
              std::string::npos);
  }

  // --report alone: the resolved line and the trend, no walk.
  RunResult rep = tlsrpt({"--report", "--dry-run", "--address", "rua@acme.example", "--domain", "b.acme.example"});
  EXPECT_EQ(rep.status, 0);
  EXPECT_EQ(rep.err, "resolved rua@acme.example -> tenant " + tenant + "\n");
  EXPECT_EQ(rep.out.rfind("TLS reports for b.acme.example: 1 report(s)\n", 0), 0u) << rep.out;
  // The same domain in other letter case is another key range.
  RunResult upper = tlsrpt({"--report", "--address", "rua@acme.example", "--domain", "ACME.example"});
  EXPECT_EQ(upper.out.rfind("no stored TLS reports for ACME.example\n", 0), 0u);
}

// Seven messages: 1, 2, 5 and 7 are reports, 3 is plain mail, 4 is damaged and 6 is a TLS report.
// Hence parsed 4, stored 4, skipped 2 and one that could not be fetched.
TEST_F(ReportIngest, DmarcMailboxThroughTheProgram) {
  // 600 rows, every sixth failing: the 100 failing rows, then the first 412
  // passing ones are kept.
  rm::DmarcDoc large{.org = "Big Receiver", .report_id = "big-600", .begin = kApr1 + 86400, .end = kApr1 + 2 * 86400};
  for (int i = 0; i < 600; ++i) {
    // Failing rows are spread through the document, so keeping the first 512 as they come would
    // lose some. Of the passing rows, the even ones pass DKIM alone and the odd ones pass both
    // checks.
    const bool fail = i % 6 == 5;
    large.rows.push_back({.source_ip = "198.51.100." + std::to_string(i % 200),
                          .count = static_cast<uint64_t>(i + 1),
                          .disposition = fail ? "quarantine" : "none",
                          .dkim = fail ? "fail" : "pass",
                          .spf = fail ? "fail" : (i % 2 ? "pass" : "fail")});
  }
  // Three messages in two rows, 2 passing and 1 failing. Small enough that its stored value can be
  // compared byte for byte.
  const rm::DmarcDoc small{.org = "google.com",
                           .report_id = "small-1",
                           .rows = {{.source_ip = "192.0.2.1", .count = 2},
                                    {.source_ip = "203.0.113.9", .count = 1, .disposition = "reject", .dkim = "fail",
                                     .spf = "fail"}}};
  // The same domain in other letter case. It is stored under its own spelling and so is missing
  // from the trend of acme.example.
  const rm::DmarcDoc other{.report_id = "other-case", .domain = "Acme.Example", .rows = {{}}};
  append(rm::message({{"application/zip", "google.com!acme.example!1!2.zip",
                       rm::zip({{"google.com!acme.example!1!2.xml", rm::dmarc_xml(small)}})}},
                     "Report Domain: acme.example", "multipart/mixed"));
  const std::string big_mail = rm::message({{"application/gzip", "big.xml.gz", rm::gzip(rm::dmarc_xml(large))}});
  ASSERT_GT(big_mail.size(), 4096u);  // in the object store
  append(big_mail);
  append(kPlain);
  // The attachment is the whole mail here instead of one part of several. Its body is damaged
  // next, so it counts as a failed fetch.
  const uint64_t tampered = append(rm::single_part({"application/gzip", "t.xml.gz", rm::gzip(rm::dmarc_xml(small))}));
  const std::string digest = tamper(tampered);
  append(rm::message({{"text/xml", std::nullopt, rm::dmarc_xml(other), false}}));
  append(rm::message({{"application/tlsrpt+json", std::nullopt, rm::tls_json({})}}));
  // Blanks kept around the report id and the organisation, not around the
  // domain; a byte that is not UTF-8 shown as it is stored.
  const rm::DmarcDoc padded{.org = "\n  Pad \xff Org\n", .report_id = " pad-1 ", .domain = " acme.example\n", .rows = {{}}};
  append(rm::message({{"application/xml", std::nullopt, rm::dmarc_xml(padded)}}));

  RunResult dry = dmarc({"--address", "rua@acme.example", "--domain", "acme.example", "--dry-run"});
  // uid 4 cannot be fetched.
  EXPECT_EQ(dry.status, 1) << dry.err;
  // The line break in the organisation is printed as \n, so a report cannot break the output into
  // extra lines, and the bad byte appears as U+FFFD (EF BF BD). The blanks around the id stay,
  // which explains the double spaces.
  EXPECT_NE(dry.err.find("  [dry-run] DMARC report  pad-1  from \\n  Pad \xEF\xBF\xBD Org\\n for acme.example [1711929600.."
                         "1712015999]: 1 msgs, 1 pass, 0 fail, policy p=reject, 1 source rows\n"),
            std::string::npos)
      << dry.err;
  EXPECT_TRUE(tenant_rows("dmarc").empty());

  RunResult r = dmarc({"--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "resolved rua@acme.example -> tenant " + tenant +
                       "\nscanning 7 message(s) in rua@acme.example/INBOX\n  uid 4: fetch failed: corruption "
                       "detected: inline blob sha256 " +
                       digest + "\nparsed 4, stored 4, skipped 2 (not a report)\n" + unfetched(1));
  const std::string root = Keyspace::tenant_root(tenant) + Z + "dmarc" + Z;
  store::DmarcSummary want_large = expected_dmarc(large);
  std::vector<store::DmarcSourceRow> kept;
  // Rebuilds the rows expected to survive: failing ones first, in document order, then passing
  // ones until 512 are reached. With 100 failing rows, 412 of the 500 passing ones fit.
  for (const auto& row : want_large.rows)
    if (!row.passes()) kept.push_back(row);
  for (const auto& row : want_large.rows)
    if (row.passes() && kept.size() < 512) kept.push_back(row);
  ASSERT_EQ(kept.size(), 512u);
  Rows stored = tenant_rows("dmarc");
  ASSERT_EQ(stored.size(), 4u);
  // The blanks are part of the report id and so part of the key, whereas the domain in the key has
  // lost its own.
  auto padded_back = store::decode_dmarc_summary(stored[root + "acme.example" + Z + be64(kApr1) + Z + " pad-1 "]);
  ASSERT_TRUE(padded_back) << "no value at the padded report's key";
  EXPECT_EQ(padded_back->report_id, " pad-1 ");
  EXPECT_EQ(padded_back->org, "\n  Pad \xEF\xBF\xBD Org\n");
  const std::string large_key = root + "acme.example" + Z + be64(kApr1 + 86400) + Z + "big-600";
  // The map is indexed, so a missing key yields an empty value and the assertion below reports it.
  auto back = store::decode_dmarc_summary(stored[large_key]);
  ASSERT_TRUE(back) << "no value at the large report's key";
  EXPECT_EQ(back->rows, kept);
  // The totals cover all 600 rows although 512 are kept. Counts 1 to 600 add up to 180300, and the
  // failing ones, 6, 12 and so on to 600, to 30300.
  EXPECT_EQ(back->total_messages, want_large.total_messages);
  EXPECT_EQ(back->failing_messages, want_large.failing_messages);
  // The small report, byte for byte in the version-2 form.
  const std::string small_value = stored[root + "acme.example" + Z + be64(kApr1) + Z + "small-1"];
  EXPECT_EQ(small_value, store::encode_dmarc_summary(expected_dmarc(small)));
  // Reading the first byte on the next line needs a value that is not empty.
  ASSERT_FALSE(small_value.empty());
  EXPECT_EQ(small_value[0], '\x02');
  // The report's own spelling of its domain is the key's.
  EXPECT_EQ(stored.count(root + "Acme.Example" + Z + be64(kApr1) + Z + "other-case"), 1u);
  // Three of the four stored reports; the fourth has its domain spelled Acme.Example.
  EXPECT_EQ(r.out.rfind("acme.example: 3 report(s)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\nfailing sources:\n"), std::string::npos);
  EXPECT_NE(r.out.find("2024-04-01   google.com       203.0.113.9            1  dkim=fail spf=fail  reject      "
                       "acme.example\n"),
            std::string::npos)
      << r.out;

  // A re-run writes the same keys and values again.
  RunResult again = dmarc({"--address", "rua@acme.example", "--domain", "acme.example"});
  // Equal output on both streams and equal rows show that the second walk replaced the values
  // without adding to the counts.
  EXPECT_EQ(again.err, r.err);
  EXPECT_EQ(again.out, r.out);
  EXPECT_EQ(tenant_rows("dmarc"), stored);
}

TEST_F(ReportIngest, EveryRowOfA512RowReportIsKeptWithItsHeaderFromCut) {
  // 512 failing rows, each with a 300-byte header From: more than a stored
  // value may hold.
  rm::DmarcDoc doc{.org = "Big Receiver", .report_id = "long-froms"};
  // The header From has 288 + 4 + 8 = 300 bytes, which makes 153600 bytes over 512 rows. The part
  // that differs between rows stands at the end, beyond where the cut falls.
  for (int i = 0; i < 512; ++i)
    doc.rows.push_back({.source_ip = "198.51.100." + std::to_string(i % 250),
                        .disposition = "reject",
                        .dkim = "fail",
                        .spf = "fail",
                        .header_from = std::string(288, 'h') + std::to_string(1000 + i) + ".example"});
  append(rm::message({{"application/gzip", "r.xml.gz", rm::gzip(rm::dmarc_xml(doc))}}));
  const std::vector<std::string> args{"--address", "rua@acme.example", "--domain", "acme.example"};
  RunResult dry = dmarc({"--dry-run", "--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  const std::string head = "  [dry-run] DMARC report long-froms from Big Receiver for acme.example [1711929600.."
                           "1712015999]: 512 msgs, 0 pass, 512 fail, policy p=reject, 512 source rows; header From cut "
                           "to ";
  const size_t at = dry.err.find(head);
  ASSERT_NE(at, std::string::npos) << dry.err;
  // Takes the length from the program's own line, up to the next blank, because it depends on what
  // else the value has to hold. The same number is then used to check the stored rows.
  const std::string cut = dry.err.substr(at + head.size(), dry.err.find(' ', at + head.size()) - at - head.size());
  EXPECT_NE(dry.err.find(head + cut + " bytes in 512 row(s) to fit the stored value's 99000-byte size budget\n"),
            std::string::npos)
      << dry.err;

  RunResult r = dmarc(args);
  EXPECT_EQ(r.status, 0) << r.err;
  Rows stored = tenant_rows("dmarc");
  ASSERT_EQ(stored.size(), 1u);
  // The limit applies to the encoded value, not to the sum of the header texts.
  EXPECT_LE(stored.begin()->second.size(), 99'000u);
  auto back = store::decode_dmarc_summary(stored.begin()->second);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->rows.size(), 512u);
  // Order and source addresses must be unchanged; the header From is shortened to the length
  // announced in the dry run, the same for each row.
  for (size_t i = 0; i < 512; ++i) {
    EXPECT_EQ(back->rows[i].source_ip, doc.rows[i].source_ip) << i;
    EXPECT_EQ(back->rows[i].header_from, doc.rows[i].header_from.substr(0, std::stoul(cut))) << i;
  }
  // Every failing message has its row: nothing is said to be missing.
  EXPECT_EQ(r.out.find("have no stored source rows"), std::string::npos) << r.out;
  // No row was dropped, so the trend can account for the full 512 messages.
  EXPECT_NE(r.out.find("\n512 of 512 messages failed DMARC alignment."), std::string::npos) << r.out;

  // A summary that an earlier ingest stored with 300 of those rows, left out
  // by the value budget, is named for that cause in the trend.
  store::DmarcSummary earlier = *back;
  earlier.report_id = "stored-earlier";
  // Another id and the following day give it a key of its own, next to the report that the program
  // stored.
  earlier.date_begin = kApr1 + 86400;
  // Leaves 300 rows of one message each. The trend has to find the difference itself: 512 - 300 =
  // 212 messages without a row.
  earlier.rows.resize(300);
  // Written straight to the cell, since an ingest of the same report would shorten the texts and
  // keep the rows.
  fdb::run(db, [&](fdb::Transaction& tx) {
    tx.set(Keyspace::dmarc_report(tenant, "acme.example", earlier.date_begin, earlier.report_id),
           store::encode_dmarc_summary(earlier));
  });
  RunResult rep = dmarc({"--report", "--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(rep.status, 0) << rep.err;
  EXPECT_NE(rep.out.find("\n212 failing message(s) have no stored source rows: their rows did not fit the stored "
                         "value's size budget (99000 bytes) and were left out"),
            std::string::npos)
      << rep.out;
}

// A message whose body cannot be fetched is never a success: the walk goes
// on past it, the closing line and the trend are printed, and the run ends
// with status 1, in all three programs.
TEST_F(ReportIngest, AMessageThatCannotBeFetchedFailsTheRunAfterTheWalk) {
  append(rm::message(
      {{"application/gzip", "small.xml.gz", rm::gzip(rm::dmarc_xml({.report_id = "small", .rows = {{}}}))}}));
  // Two hundred rows bring the mail over the inline limit; the lookup in the object store below
  // confirms it.
  rm::DmarcDoc large{.report_id = "large"};
  for (int i = 0; i < 200; ++i) large.rows.push_back({.source_ip = "198.51.100." + std::to_string(i)});
  // Becomes uid 2, between a readable report and plain mail, so the runs show that the walk
  // continues behind it.
  const uint64_t lost = append(rm::message({{"text/xml", std::nullopt, rm::dmarc_xml(large), false}}));
  append(kPlain);
  const auto rec = store_->message_record(tenant, account, "INBOX", lost);
  ASSERT_TRUE(rec);
  const store::BlobId id(rec->blob_id);
  ASSERT_TRUE(store_->blob()->find(id).has_value()) << "the large body is not in the object store";
  // Removes the object but leaves the message record, which now points to nothing.
  store_->blob()->remove(id);

  struct Case {
    std::string name;
    std::string program;
    EnvChanges env;
    std::string failure;
    std::string closing;
    std::string trend;
  };
  // The name of the object: "blobs", the first two hex digits of the digest, then the whole
  // digest.
  const std::string missing = "blob: object missing: blobs/" + id.hex().substr(0, 2) + "/" + id.hex();
  // Sends the program to a local port where no object store is expected to listen. The other two
  // messages are inline in the cell, so they are still read.
  const EnvChanges down{{"TOLVIN_S3_ENDPOINT", "http://127.0.0.1:1"}};
  // The same mailbox gives different closing lines: the DMARC program parses one report and skips
  // the plain mail, while the other two programs skip both readable messages.
  const std::vector<Case> cases = {
      {"dmarc, object gone", "tolvin-dmarc-ingest", {}, missing, "parsed 1, stored 1, skipped 1 (not a report)\n",
       "acme.example: 1 report(s)\n"},
      {"tlsrpt, object gone", "tolvin-tlsrpt-ingest", {}, missing, "parsed 0, stored 0, skipped 2 (not a TLS report)\n",
       "no stored TLS reports for acme.example\n"},
      {"arf, object gone", "tolvin-arf-ingest", {}, missing,
       "parsed 0, stored 0, skipped 2 (not a complaint), 0 unattributed, 0 with no domain\n",
       "no stored complaints for acme.example"},
      {"dmarc, object store down", "tolvin-dmarc-ingest", down, "blob: dispatch failure",
       "parsed 1, stored 1, skipped 1 (not a report)\n", "acme.example: 1 report(s)\n"},
  };
  for (const Case& c : cases) {
    EnvChanges e = env();
    // Applied after env(), so the endpoint of the failing case replaces the working one.
    for (const auto& [k, v] : c.env) e[k] = v;
    RunResult r = test::run(c.program, {"--address", "rua@acme.example", "--domain", "acme.example"}, e);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    // Fixes the order: the failed uid during the walk, then the counts, then the error as the last
    // line.
    EXPECT_EQ(r.err, "resolved rua@acme.example -> tenant " + tenant +
                         "\nscanning 3 message(s) in rua@acme.example/INBOX\n  uid " + std::to_string(lost) +
                         ": fetch failed: " + c.failure + "\n" + c.closing + unfetched(1))
        << c.name;
    EXPECT_NE(r.out.find(c.trend), std::string::npos) << c.name << "\n" << r.out;
  }
  // The DMARC program ran twice over the same report, which must leave one row.
  EXPECT_EQ(tenant_rows("dmarc").size(), 1u);
}

// Eighteen messages, with good reports before, between and after those that are huge, deeply
// nested or damaged. Both programs must read the good ones, skip the rest and still end with
// status 0 within the limits of time and memory.
TEST_F(ReportIngest, HostileReportsAmongGoodOnes) {
  const std::string good_tls = rm::message(
      {{"application/tlsrpt+gzip", "g.json.gz",
        rm::gzip(rm::tls_json({.report_id = "good-tls", .policies = {{.domain = "acme.example", .success = 3}}}))}});
  const std::string good_dmarc =
      rm::message({{"application/zip", "g.zip", rm::zip({{"g.xml", rm::dmarc_xml({.report_id = "good-dmarc", .rows = {{}}})}})}});
  // 1 GB of zeros behind a gzip of about a megabyte.
  const std::string zeros = rm::gzip(std::string(10u << 20, '\0'));
  // Gzip members put one after another unpack as one stream, so repeating a 10 MiB block of zeros
  // 100 times gives 1000 MiB without compressing that much here.
  std::string bomb;
  for (int i = 0; i < 100; ++i) bomb += zeros;
  std::vector<rm::Member> members;
  for (int i = 0; i < 10'000; ++i) members.push_back({"m" + std::to_string(i) + ".xml", rm::dmarc_xml({})});
  // Nested entities, each made of ten of the one before. lol9 stands for 10^9 copies of a
  // three-byte text, about 3 GB if it were expanded.
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "\">";
  }
  laughs += "]>";
  std::string laugh_xml = rm::dmarc_xml({.org = "LAUGHS", .rows = {{}}, .prolog = laughs});
  // The reference is put in place of a marker once the document has been built; 6 is the length of
  // the marker.
  laugh_xml.replace(laugh_xml.find("LAUGHS"), 6, "&lol9;");
  std::string attr_xml = rm::dmarc_xml({.rows = {{}}});
  // A single attribute of 50 MiB, put in place of the ten characters of the opening tag.
  attr_xml.replace(attr_xml.find("<feedback>"), 10, "<feedback a=\"" + std::string(50u << 20, 'x') + "\">");
  // Balanced brackets, 100000 deep: a parser that recurses once per level would need that many
  // stack frames.
  const std::string deep_json = std::string(100'000, '[') + std::string(100'000, ']');
  // The explicit length 25 (12 + 1 + 12) keeps the zero byte and what follows it; without it the
  // string would end at acme.example and the domain would look valid.
  const std::string nul_domain =
      rm::tls_json({.report_id = "nul", .policies = {{.domain = std::string("acme.example\0evil.example", 25), .success = 1}}});
  // Longer than a FoundationDB key may be (10000 bytes), so it cannot be used in the key as it
  // stands.
  const std::string long_id = std::string(20'000, 'L');

  // The position in the list plus one is the uid. TLS reports that count are 1, 11 and 13; DMARC
  // reports that count are 4, 12, 14 and 18. The good reports appear more than once to show that
  // repeats fall on one key.
  const std::vector<std::string> mailbox = {
      good_tls,
      rm::message({{"application/gzip", "bomb.xml.gz", bomb}}),
      rm::message({{"application/tlsrpt+gzip", "bomb.json.gz", bomb}}),
      good_dmarc,
      rm::message({{"application/zip", "many.zip", rm::zip(members)}}),
      rm::message({{"application/zip", "nested.zip", rm::zip({{"inner.zip", rm::zip({{"r.xml", rm::dmarc_xml({})}})}})}}),
      rm::message({{"application/gzip", "laughs.xml.gz", rm::gzip(laugh_xml)}}),
      rm::message({{"application/gzip", "attr.xml.gz", rm::gzip(attr_xml)}}),
      rm::message({{"application/tlsrpt+json", std::nullopt, deep_json}}),
      rm::message({{"application/tlsrpt+json", std::nullopt, nul_domain}}),
      rm::message({{"application/tlsrpt+json", std::nullopt,
                    rm::tls_json({.report_id = long_id, .policies = {{.domain = "acme.example", .success = 1}}})}}),
      rm::message({{"application/gzip", "long.xml.gz", rm::gzip(rm::dmarc_xml({.report_id = long_id, .rows = {{}}}))}}),
      good_tls,
      good_dmarc,
      // Damaged archives around whole reports: unreadable, not reports.
      rm::message({{"application/tlsrpt+gzip", "crc.json.gz", rm::gzip_with_wrong_crc(rm::tls_json(
                        {.report_id = "crc-tls", .policies = {{.domain = "acme.example", .success = 1}}}))}}),
      rm::message({{"application/gzip", "crc.xml.gz", rm::gzip_with_wrong_crc(rm::dmarc_xml({.report_id = "crc-dmarc", .rows = {{}}}))}}),
      rm::message({{"application/zip", "cut.zip", rm::zip_without_end({{"r.xml", rm::dmarc_xml({.report_id = "cut-dmarc", .rows = {{}}})}})}}),
      // An mbox file's separator line before the header.
      "From rua@acme.example Mon Apr  1 00:00:00 2024\n" + good_dmarc,
  };
  for (const std::string& m : mailbox) append(m);

  for (const char* prog : {"tolvin-tlsrpt-ingest", "tolvin-dmarc-ingest"}) {
    const auto t0 = Clock::now();
    RunResult r = test::run(prog, {"--address", "rua@acme.example", "--domain", "acme.example"}, env());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Content that cannot be read is a skip, not a failure. Only failed fetches give status 1 in
    // these walks, and this mailbox has none.
    EXPECT_EQ(r.status, 0) << prog << r.err;
    EXPECT_LT(secs, 60.0) << prog;
    if (std::string(prog) == "tolvin-tlsrpt-ingest") {
      // The zero byte is printed as \0, so the line shows the complete name that was refused.
      EXPECT_NE(r.err.find("  uid 10: report skipped: policy domain \"acme.example\\0evil.example\" is not a domain "
                           "name\n"),
                std::string::npos)
          << r.err;
      // 3 + 15 makes 18. "stored 3" counts the repeated report twice, although it ends up as one
      // row.
      EXPECT_NE(r.err.find("parsed 3, stored 3, skipped 15 (not a TLS report)\n"), std::string::npos) << r.err;
    } else {
      // The report after the mbox "From " line is read too.
      EXPECT_NE(r.err.find("parsed 4, stored 4, skipped 14 (not a report)\n"), std::string::npos) << r.err;
    }
    // Uid 18 begins with an mbox separator line, and neither program may complain about it: one
    // reads the report, the other skips it silently.
    EXPECT_EQ(r.err.find("  uid 18"), std::string::npos) << r.err;
  }
  // Covers the waited-for children of this test process, so it is the largest peak among them and
  // not a sum.
  struct rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  // A bomb decompressed whole would pass 1 GB; the cap keeps the runs (with
  // the sanitizer's own overhead) well under it.
  EXPECT_LT(ru.ru_maxrss, 900'000) << "peak resident set of the runs, KiB";

  // The good reports and the long ids are stored; nothing else is.
  const std::string hashed_prefix = std::string(180, 'L') + "#";
  for (const char* segment : {"tlsrpt", "dmarc"}) {
    Rows stored = tenant_rows(segment);
    const std::string domain_root = Keyspace::tenant_root(tenant) + Z + segment + Z + "acme.example" + Z;
    ASSERT_EQ(stored.size(), 2u) << segment;
    std::vector<std::string> ids;
    for (const auto& [k, v] : stored) {
      ASSERT_EQ(k.rfind(domain_root, 0), 0u) << core::quoted(k);
      // Skips the eight date bytes and the separator behind them by count, because the date can
      // hold zero bytes too.
      ids.push_back(k.substr(domain_root.size() + 9));
    }
    // "L" sorts before "g", so the shortened long id is at index 0 and the good report at index 1.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids[0].rfind(hashed_prefix, 0), 0u) << segment;
    EXPECT_EQ(ids[0].size(), 245u) << segment;
    EXPECT_EQ(ids[1], std::string("good-") + (segment == std::string("tlsrpt") ? "tls" : "dmarc"));
  }
}

TEST_F(ReportIngest, ATlsReportWithBytesThatAreNotUtf8IsStoredWithReplacements) {
  // One bad byte in the organisation and one in a reason: the report is
  // kept, each such byte shown and stored as U+FFFD.
  const rm::TlsDoc doc = {.org = "Provider \xff Inc.",
                          .report_id = "bad-bytes",
                          .policies = {{.domain = "acme.example",
                                        .success = 4,
                                        .failure = 1,
                                        .failures = {{.result_type = "validation-failure",
                                                      .receiving_mx = "mx1.acme.example",
                                                      .reason_code = "X509\xfe"}}}}};
  append(rm::message({{"application/tlsrpt+gzip", "r.json.gz", rm::gzip(rm::tls_json(doc))}}));
  const std::vector<std::string> args{"--address", "rua@acme.example", "--domain", "acme.example"};
  RunResult dry = tlsrpt({"--dry-run", "--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The dry run must show the replacement too, so that what is announced matches what is stored.
  EXPECT_NE(dry.err.find("  [dry-run] TLS report bad-bytes from Provider \xEF\xBF\xBD Inc. for acme.example"),
            std::string::npos)
      << dry.err;
  RunResult r = tlsrpt(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("parsed 1, stored 1, skipped 0 (not a TLS report)\n"), std::string::npos) << r.err;
  Rows stored = tenant_rows("tlsrpt");
  ASSERT_EQ(stored.size(), 1u);
  auto back = store::decode_tlsrpt_summary(stored.begin()->second);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->org, "Provider \xEF\xBF\xBD Inc.");
  ASSERT_EQ(back->failures.size(), 1u);
  EXPECT_EQ(back->failures[0].reason, "X509\xEF\xBF\xBD");
  // The failure has no sending address, so its line ends in blanks after the count.
  EXPECT_NE(r.out.find("validation-failure           mx1.acme.example                  1  \n"), std::string::npos)
      << r.out;
}

// Six messages test the two checks made before a mail is parsed: an mbox line at the start and the
// number of header lines. A mail that fails either is named with its reason, counted as skipped
// and leaves the status at 0.
TEST_F(ReportIngest, MboxFromLinesAndMailPastTheHeaderLimits) {
  const std::string dmarc_mail = rm::message(
      {{"application/gzip", "r.xml.gz", rm::gzip(rm::dmarc_xml({.report_id = "after-from", .rows = {{}}}))}});
  const std::string tls_mail = rm::message(
      {{"application/tlsrpt+json", std::nullopt,
        rm::tls_json({.report_id = "after-from", .policies = {{.domain = "acme.example", .success = 2}}})}});
  auto header_lines = [](size_t n) {
    std::string s;
    // One line is eight bytes, so the size of the text is known beforehand and it is not copied
    // again and again while growing.
    s.reserve(n * 8);
    for (size_t i = 0; i < n; ++i) s += "X-H: v\r\n";
    return s;
  };
  // 1.6 million header fields before a valid report (12.8 MB), and 800,000
  // inside one part of it: the MIME parser alone would take some 800 and
  // 400 MB for them.
  const std::string many = header_lines(1'600'000);
  const std::string in_part = header_lines(800'000);
  std::string part_shape = dmarc_mail;
  // Inserted right before the part's own Content-Type, so the lines belong to the header of that
  // part and not to that of the mail.
  part_shape.insert(part_shape.find("Content-Type: application/gzip"), in_part);
  // Within the limits: read as any other.
  const std::string near =
      header_lines(9'000) +
      rm::message(
          {{"application/gzip", "n.xml.gz", rm::gzip(rm::dmarc_xml({.report_id = "near-limit", .rows = {{}}}))}});

  append("From reports@provider.example Tue Apr  2 10:00:00 2024\n" + dmarc_mail);  // 1
  append("From reports@provider.example Tue Apr  2 10:00:00 2024\r\n" + tls_mail);  // 2
  append("From reports@provider.example Tue Apr  2 10:00:00 2024\n<feedback/>\n");  // 3
  append(many + dmarc_mail);                                                        // 4
  append(part_shape);                                                               // 5
  append(near);                                                                     // 6
  // Shared by both programs, because these messages are turned away before it matters which kind
  // of report is wanted.
  const std::string lines =
      "  uid 3: not a mail message (its mbox \"From \" line is followed by \"<feedback/>\", not a header field); "
      "skipped\n"
      "  uid 4: unreadable mail (more than 10000 lines of header fields); skipped\n"
      "  uid 5: unreadable mail (more than 10000 lines of header fields); skipped\n";
  RunResult d = dmarc({"--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(d.status, 0) << d.err;
  const std::string head =
      "resolved rua@acme.example -> tenant " + tenant + "\nscanning 6 message(s) in rua@acme.example/INBOX\n";
  // The DMARC program reads uids 1 and 6 and skips the TLS report besides the three named mails: 2
  // + 4 = 6.
  EXPECT_EQ(d.err, head + lines + "parsed 2, stored 2, skipped 4 (not a report)\n");
  RunResult t = tlsrpt({"--address", "rua@acme.example", "--domain", "acme.example"});
  EXPECT_EQ(t.status, 0) << t.err;
  // The TLS program reads uid 2 alone; both DMARC reports count as skipped for it.
  EXPECT_EQ(t.err, head + lines + "parsed 1, stored 1, skipped 5 (not a TLS report)\n");
  // Both DMARC reports have the default begin date, so their keys differ just in the report id.
  const std::string dmarc_root = Keyspace::dmarc_domain_prefix(tenant, "acme.example") + be64(kApr1) + Z;
  Rows stored = tenant_rows("dmarc");
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.count(dmarc_root + "after-from"), 1u);
  EXPECT_EQ(stored.count(dmarc_root + "near-limit"), 1u);
  EXPECT_EQ(tenant_rows("tlsrpt").count(Keyspace::tlsrpt_domain_prefix(tenant, "acme.example") + be64(kApr1) + Z +
                                        "after-from"),
            1u);

  // The peak memory of a run of each ingest over this mailbox, with the
  // sanitizer's own share: far below what the header fields would cost, and
  // within a few times the largest message.
  const long largest_kib = static_cast<long>((many.size() + dmarc_mail.size()) / 1024);
  for (const char* program : {"tolvin-dmarc-ingest", "tolvin-tlsrpt-ingest", "tolvin-arf-ingest"})
    EXPECT_LT(peak_kib(program, {"--address", "rua@acme.example", "--domain", "acme.example"}, env()),
              4 * largest_kib + 64 * 1024 + kSanitizerKib)
        << program << ": peak resident set, KiB";
}

// Checks that the trend stays exact when its long scan is interrupted by database errors. A page
// that was lost or counted twice after a retry would change the totals below.
TEST_F(ReportIngest, ManyStoredSummariesUnderTransactionsTooOld) {
  // 50,400 summaries over 21 days, written directly.
  constexpr int kDays = 21, kPerDay = 2400;
  uint64_t messages = 0, failing = 0;
  std::vector<std::pair<std::string, std::string>> batch;
  auto flush = [&] {
    // The function may run again when a commit is retried, so it just reads the batch; clearing
    // waits until the commit has succeeded.
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (auto& [k, v] : batch) tx.set(k, v);
    });
    batch.clear();
  };
  for (int d = 0; d < kDays; ++d)
    for (int i = 0; i < kPerDay; ++i) {
      store::DmarcSummary s;
      s.report_id = "r" + std::to_string(d) + "-" + std::to_string(i);
      s.org = "org";
      s.policy = "none";
      // Adds i seconds to the start of the day. With i below 2400 the date stays within that day,
      // and each summary gets its own place in key order.
      s.date_begin = kApr1 + d * 86400 + i;
      s.total_messages = 10;
      // Every fifth summary has one failing message: 480 on each day and 10080 of 504000 over the
      // whole period.
      s.failing_messages = (i % 5 == 0) ? 1 : 0;
      s.passing_messages = 10 - s.failing_messages;
      s.rows.push_back({"192.0.2.1", "none", "acme.example", 10, s.failing_messages == 0, false});
      messages += s.total_messages;
      failing += s.failing_messages;
      batch.emplace_back(Keyspace::dmarc_report(tenant, "acme.example", s.date_begin, s.report_id),
                         store::encode_dmarc_summary(s));
      // Splits the writes into transactions of 5000 rows, which keeps each well below
      // FoundationDB's limits on size and duration.
      if (batch.size() == 5000) flush();
    }
  // 50400 rows are ten full batches and 400 left over, which would be missing without this call.
  flush();
  // The too_old faults are given to the program alone, through its environment, together with
  // those of the current test run.
  RunResult r = dmarc({"--report", "--address", "rua@acme.example", "--domain", "acme.example"},
                      {{"TOLVIN_FDB_FAULTS", test_support::with_run_faults("too_old:0.05")}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("acme.example: 50400 report(s)\n", 0), 0u) << r.out.substr(0, 200);
  // The last day in numbers: 2400 summaries of 10 messages make 24000, of which 480 fail and 23520
  // pass, or 2.00% failing.
  EXPECT_NE(r.out.find("2024-04-21        24000      23520        480    2.00%\n"), std::string::npos)
      << r.out.substr(0, 2000);
  EXPECT_NE(r.out.find("\n" + std::to_string(failing) + " of " + std::to_string(messages) +
                       " messages failed DMARC alignment."),
            std::string::npos);
}

}  // namespace
