// tolvin-arf-ingest run as a program over an abuse mailbox of real complaint
// mail, against a temporary embedded cell and a real S3 server.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "program_s3.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/reports.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("ArfIngest.*");

namespace {

using namespace tolvin;
using store::Keyspace;
using test::EnvChanges;
using test::RunResult;
using Rows = std::map<std::string, std::string>;

// Built from a count and a character, because a string made from the literal "\0" would be empty.
// It separates the parts of the keys expected below.
const std::string Z(1, '\0');

// Writes the number most significant byte first, so that comparing keys byte by byte orders them
// by time. 1712050200, for example, becomes 00 00 00 00 66 0B D0 18.
std::string be64(uint64_t v) {
  std::string s;
  for (int i = 7; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Compared in full, on standard output for help and after the reason on standard error for a
// refusal, so it must match the program's text byte for byte.
const std::string kUsage =
    "usage: tolvin-arf-ingest --address <abuse mailbox> [--mailbox INBOX]\n"
    "                         [--domain <filter>] [--dry-run] [--report]\n"
    "\n"
    "Reads RFC 5965 feedback-loop complaints (Microsoft JMRP, Yahoo CFL) out\n"
    "of the abuse mailbox and attributes each to the account that sent the\n"
    "mail. Messages are left in place.\n"
    "\n"
    "--address takes an ADDRESS, not a tenant: tenants are uuids, and asking\n"
    "an operator for one is how the DMARC ingest's first live run came back\n"
    "reporting an empty mailbox.\n"
    "\n"
    "--domain narrows --report to one domain. Ingest never needs it: the\n"
    "domain comes from each report.\n";

// RFC 5965 appendix B.
const std::string kRfcExample =
    "From: <abusedesk@example.com>\r\nDate: Thu, 8 Mar 2005 17:40:36 EDT\r\nSubject: FW: Earn money\r\n"
    "To: <abuse@example.net>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=feedback-report;\r\n"
    "     boundary=\"part1_13d.2e68ed54_boundary\"\r\n\r\n--part1_13d.2e68ed54_boundary\r\n"
    "Content-Type: text/plain; charset=\"US-ASCII\"\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
    "This is an email abuse report for an email message received from IP\r\n192.0.2.1 on Thu, 8 Mar 2005 14:00:00 "
    "EDT.  For more information\r\nabout this format please see http://www.mipassoc.org/arf/.\r\n\r\n"
    "--part1_13d.2e68ed54_boundary\r\nContent-Type: message/feedback-report\r\n\r\nFeedback-Type: abuse\r\n"
    "User-Agent: SomeGenerator/1.0\r\nVersion: 1\r\nOriginal-Mail-From: <somespammer@example.net>\r\n"
    "Original-Rcpt-To: <user@example.com>\r\nArrival-Date: Thu, 8 Mar 2005 14:00:00 EDT\r\n"
    "Reporting-MTA: dns; mail.example.com\r\nSource-IP: 192.0.2.1\r\nAuthentication-Results: mail.example.com;\r\n"
    "               spf=fail smtp.mail=somespammer@example.com\r\nReported-Domain: example.net\r\n"
    "Reported-Uri: http://example.net/earn_money.html\r\nReported-Uri: mailto:user@example.com\r\n"
    "Removal-Recipient: user@example.com\r\n\r\n--part1_13d.2e68ed54_boundary\r\nContent-Type: message/rfc822\r\n"
    "Content-Disposition: inline\r\n\r\nFrom: <somespammer@example.net>\r\nTo: <Undisclosed Recipients>\r\n"
    "Subject: Earn money\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n"
    "Message-ID: 8787KJKJ3K4J3K4J3K4J3.mail@example.net\r\nDate: Thu, 02 Sep 2004 12:31:03 -0500\r\n\r\n"
    "Spam Spam Spam\r\n--part1_13d.2e68ed54_boundary--\r\n";

// Builds a multipart report from its varying pieces. The outer text is inserted among the mail's
// own header fields, so it must be empty or whole lines ending in CRLF, while the report fields
// come without a final line end, which is added here. Tests control the record's id and fallback
// date through the outer text.
std::string complaint(const std::string& outer, const std::string& fields, const std::string& second_type = "",
                      const std::string& second = "") {
  std::string m = "From: fbl@provider.example\r\nTo: abuse@acme.example\r\nSubject: complaint\r\n" + outer +
                  "MIME-Version: 1.0\r\nContent-Type: multipart/report; report-type=feedback-report; boundary=\"b\"\r\n"
                  "\r\n--b\r\nContent-Type: text/plain\r\n\r\nA complaint about a message.\r\n"
                  "--b\r\nContent-Type: message/feedback-report\r\n\r\n" +
                  fields + "\r\n";
  // The third part, the message complained about or its header, is optional. Without it the
  // program can attribute the complaint only by the fields of the report itself.
  if (!second_type.empty()) m += "--b\r\nContent-Type: " + second_type + "\r\n\r\n" + second + "\r\n";
  return m + "--b--\r\n";
}

// Each test starts with a new cell, a new bucket and two tenants. Mail is written through store_
// into the abuse mailbox, the program runs as a separate process on the same cell and bucket, and
// the test then compares its output and the raw complaint rows.
class ArfIngest : public ::testing::Test {
 protected:
  // The S3 server is shared between tests, so a fresh bucket keeps their objects apart. The
  // reference has to be bound here, before the body runs, while the cell and db are set up by
  // their own initialisers.
  ArfIngest() : s3_(test::shared_s3()) {
    blob_config_ = s3_.config(test::fresh_bucket("arf"));
    store_ = std::make_unique<store::Store>(db, store::BlobStore::connect(blob_config_));
    // A low limit for what is kept inline in the cell. The second complaint of the mailbox test,
    // with its 2,000 dots, is larger than this, so the run also depends on the bucket.
    store_->with_inline_max(1024);
    // The bucket name is new, so the bucket has to be created before the first message is
    // appended.
    store_->blob()->ensure_bucket();
    admin::provision::ProvisionRegistry reg(db);
    tenant = reg.create_tenant("acme", "plan", "cell").id;
    abuse = reg.create_account_full(tenant, "abuse", "acme.example", "", "", {}, 0).address;
    reg.create_account_full(tenant, "ann", "acme.example", "", "", {}, 0);
    // The second tenant owns bob. A complaint about him arrives in acme's mailbox, which lets the
    // tests tell whose account was found from where the record is filed.
    other_tenant = reg.create_tenant("beta", "plan", "cell").id;
    reg.create_account_full(other_tenant, "bob", "beta.example", "", "", {}, 0);
  }
  EnvChanges env() const {
    EnvChanges e = cell.env();
    // Hands the program the same bucket the fixture writes to; with another one it could not find
    // the message bodies stored there.
    test::add_s3_env(e, blob_config_);
    return e;
  }
  RunResult arf(const std::vector<std::string>& args) const { return test::run("tolvin-arf-ingest", args, env()); }
  // Messages are numbered in the order they are appended, starting at 1 in the new mailbox. The
  // uid values in the expected messages rely on this, so inserting a message earlier shifts them.
  void append(const std::string& body) { store_->append_message(tenant, abuse, "INBOX", body, {}); }
  // Takes the tenant as an argument so that a test can also show that nothing was filed under the
  // other one.
  Rows arf_rows(const std::string& t) {
    Rows out;
    const std::string prefix = Keyspace::arf_tenant_prefix(t);
    // Every reply of the range: under the fault run a reply may stop early.
    auto rows = fdb::read(db, [&](fdb::Transaction& tx) {
      return store::range_kv(tx, prefix, Keyspace::prefix_end(prefix), store::kNoLimit, false);
    });
    for (auto& [k, v] : rows) out[k] = v;
    return out;
  }

  test::EmbeddedCell cell;
  fdb::Database db = cell.open();
  store::blobtest::S3Server& s3_;
  store::BlobConfig blob_config_;
  std::unique_ptr<store::Store> store_;
  std::string tenant, abuse, other_tenant;
};

TEST_F(ArfIngest, UsageAndOptionErrors) {
  // Guards the copy above against an accidental edit. It is an ASSERT because the cases below all
  // compare against that text and would each fail in turn.
  ASSERT_EQ(kUsage.size(), 586u);
  const std::string required = "--address is required (the abuse mailbox, e.g. abuse@example.com)\n" + kUsage;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // The missing address is reported for no arguments at all, for --domain alone, and for a final
  // --address with nothing after it. Exit status 2 marks a command line that was refused, and the
  // usage text follows the reason.
  const std::vector<Case> cases = {
      {{"-h"}, 0, kUsage, ""},
      {{"--address", "abuse@acme.example", "--help"}, 0, kUsage, ""},
      {{"--address", "--help"}, 0, kUsage, ""},  // even as an option's value
      {{"--mailbox", "-h", "--address", "abuse@acme.example"}, 0, kUsage, ""},
      {{}, 2, "", required},
      {{"--domain", "acme.example"}, 2, "", required},
      {{"--domain", "acme.example", "--address"}, 2, "", required},
      {{"--address", "abuse@acme.example", "--mailbox", "A", "--mailbox", "B"}, 2, "",
       "--mailbox is given more than once\n" + kUsage},
      {{"--address", "abuse@acme.example", "--dry-rn"}, 2, "", "unknown option \"--dry-rn\"\n" + kUsage},
  };
  for (const Case& c : cases) {
    RunResult r = arf(c.args);
    // Puts each argument in brackets, so that a failing case can be recognised from its message.
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
  }
  RunResult missing = arf({"--address", "nobody@acme.example"});
  // An address that is well formed but not in the registry gives status 1 and no usage text,
  // unlike the refused command lines above.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: \"no account for nobody@acme.example in the provisioning registry\"\n");
}

// Seven messages cover the ways a complaint can be attributed, dated, identified and given a
// domain. They go through a dry run, two real runs and a report. The totals, the tables and the
// key order all follow from these messages, so a change to one of them touches most of the
// expectations below.
TEST_F(ArfIngest, AnAbuseMailboxThroughTheProgram) {
  // The only Message-ID in this mail belongs to the enclosed spam and not to the report, so the
  // record's id is a hash. Its sender is not hosted here, which leaves it without an account.
  append(kRfcExample);  // 1: unattributed, example.net
  // The report's arrival date is an hour earlier than the mail's own Date. The stored time is the
  // arrival, 1711958400, which is 08:00 UTC.
  append(complaint("Message-ID: <fbl-2@yahoo.example>\r\nDate: Mon, 01 Apr 2024 09:00:00 +0000\r\n",
                   "Feedback-Type: abuse\r\nUser-Agent: Yahoo! Mail AntiSpam Feedback Loop\r\nVersion: 1\r\n"
                   "Original-Mail-From: <Bob+Promo@beta.example>\r\nArrival-Date: Mon, 01 Apr 2024 08:00:00 +0000\r\n"
                   "Source-IP: 192.0.2.5",
                   "message/rfc822", "From: Bob <bob@beta.example>\r\nSubject: Offer\r\n\r\nBuy now." +
                                         std::string(2000, '.')));  // 2: another tenant's account, plus-addressed
  // The envelope sender is not hosted, so the From field of the enclosed header decides, matched
  // without regard to case. There is no Arrival-Date, so the mail's own Date supplies the time,
  // 09:30 UTC or 1712050200.
  append(complaint("Message-ID:  <fbl-3@jmrp.example> \r\nDate: Tue, 02 Apr 2024 09:30:00 +0000\r\n",
                   "Feedback-Type: abuse\r\nReporting-MTA: dns; mx.jmrp.example\r\nReported-Domain: ACME.example\r\n"
                   "Original-Mail-From: x@nothosted.example",
                   "text/rfc822-headers", "From: \"Ann\" <ANN@acme.example>\r\nSubject: hi\r\n"));  // 3: header-from
  // With neither a Message-ID nor any date, the record gets a hash as its id and the time 0. The
  // From address is unknown here, and the Return-Path leads to ann.
  append(complaint("", "Feedback-Type: abuse\r\nReported-Domain: acme.example", "message/rfc822",
                   "From: other@elsewhere.example\r\nReturn-Path: <ann@acme.example>\r\n\r\nbody"));  // 4: return-path, undated
  append(complaint("Message-ID: <fbl-5@x.example>\r\n", "Feedback-Type: abuse"));                       // 5: no domain
  append("From: a@b.example\r\nSubject: not a complaint\r\n\r\nhello\r\n");                               // 6
  append(complaint("Message-ID: <fbl-7@jmrp.example>\r\n",
                   "Feedback-Type: abuse\r\nUser-Agent: Microsoft JMRP\r\nIncidents: 3\r\n"
                   "Original-Mail-From: <ann@acme.example>\r\nArrival-Date: Wed, 03 Apr 2024 12:00:00 +0000\r\n"
                   "Reported-Domain: acme.example"));  // 7
  // The first line repeats the address as it was typed, while the second shows it in the lower
  // case of the registry.
  const std::string resolved = "resolved Abuse@Acme.example -> tenant " + tenant +
                               "\nscanning 7 message(s) in abuse@acme.example/INBOX\n";
  const std::string no_domain =
      "  uid 5: abuse complaint from unknown reporter about ? (sender unattributable, 1 incident(s)) (no domain to "
      "file it under)\n";
  // Six parsed are the five stored and the one without a domain; the skipped message is the
  // ordinary mail. Unattributed are the first and the fifth, so the fifth counts both there and
  // under no domain.
  const std::string closing = "parsed 6, stored 5, skipped 1 (not a complaint), 2 unattributed, 1 with no domain\n";

  RunResult dry = arf({"--dry-run", "--address", "Abuse@Acme.example"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  // A dry run prints one line for each complaint it would store, and the complaint without a
  // domain gets the same line as in a real run. The ordinary mail shows up only in the skipped
  // count.
  EXPECT_EQ(dry.err,
            resolved +
                "  [dry-run] abuse complaint from SomeGenerator/1.0 about example.net (sender somespammer@example.net, "
                "1 incident(s)) -> (unattributed)\n"
                "  [dry-run] abuse complaint from Yahoo! Mail AntiSpam Feedback Loop about beta.example (sender "
                "bob+promo@beta.example, 1 incident(s)) -> bob@beta.example\n"
                "  [dry-run] abuse complaint from unknown reporter about acme.example (sender x@nothosted.example, 1 "
                "incident(s)) -> ann@acme.example\n"
                "  [dry-run] abuse complaint from unknown reporter about acme.example (sender other@elsewhere.example, "
                "1 incident(s)) -> ann@acme.example\n" +
                no_domain +
                "  [dry-run] abuse complaint from Microsoft JMRP about acme.example (sender ann@acme.example, 3 "
                "incident(s)) -> ann@acme.example\n"
                "parsed 6, stored 0, skipped 1 (not a complaint), 2 unattributed, 1 with no domain\n");
  // The report is printed after a dry run too, and since nothing was written it finds no
  // complaints.
  EXPECT_EQ(dry.out.rfind("no stored complaints for all domains\n", 0), 0u);
  EXPECT_TRUE(arf_rows(tenant).empty());

  // The second pass reads the same messages and arrives at the same keys, so its records replace
  // the first ones. Without that, the report would show ten complaint reports instead of five.
  for (int run = 0; run < 2; ++run) {
    RunResult r = arf({"--address", "Abuse@Acme.example"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, resolved + no_domain + closing) << run;
    // Five reports make seven complaints because the last message stands for three incidents.
    // Ann's five are that one plus two single ones, whereas the attribution column counts reports.
    // Only the beginning of the output is compared, up to the share that could not be attributed.
    EXPECT_EQ(r.out.rfind("5 complaint report(s) for all domains, 7 complaint(s) in total\n\nday            "
                          "complaints\n2005-03-08              1\n2024-04-01              1\n2024-04-02              "
                          "1\n2024-04-03              3\nundated                 1   (the report gave no date)\n\n"
                          "reporter                             complaints\nMicrosoft JMRP                             "
                          "   3\nSomeGenerator/1.0                             1\nYahoo! Mail AntiSpam Feedback Loop   "
                          "         1\nmx.jmrp.example                               1\nunknown                        "
                          "               1\n\nsending account                            complaints  attributed by\n"
                          "ann@acme.example                                    5  header-fromx1, original-mail-fromx1, "
                          "return-pathx1\n(unattributed)                                      1  -x1\n"
                          "bob@beta.example                                    1  original-mail-fromx1\n\n1 of 7 "
                          "complaint(s) could not be attributed",
                          0),
              0u)
        << r.out;
  }
  // Every record is filed under the abuse mailbox's tenant, under the
  // complaint's own domain, undated first within a domain.
  Rows rows = arf_rows(tenant);
  EXPECT_TRUE(arf_rows(other_tenant).empty());
  std::vector<std::string> keys;
  // The map hands out its keys in byte order, the order they have in the database, so the
  // positions below also check how the records sort.
  for (const auto& [k, v] : rows) keys.push_back(k);
  const std::string root = Keyspace::arf_tenant_prefix(tenant);
  ASSERT_EQ(keys.size(), 5u);
  EXPECT_EQ(keys[0].rfind(root + "acme.example" + Z + be64(0) + Z + "sha:", 0), 0u);
  // The parts are 12 bytes of acme.example, a NUL, 8 bytes of time, a NUL and a 36-byte id, made
  // of the four characters sha: and 32 more.
  EXPECT_EQ(keys[0].size(), root.size() + 12 + 1 + 8 + 1 + 36);
  // The angle brackets and the blanks around the Message-ID are gone from the stored id.
  EXPECT_EQ(keys[1], root + "acme.example" + Z + be64(1712050200) + Z + "mid:fbl-3@jmrp.example");
  EXPECT_EQ(keys[2], root + "acme.example" + Z + be64(1712145600) + Z + "mid:fbl-7@jmrp.example");
  EXPECT_EQ(keys[3], root + "beta.example" + Z + be64(1711958400) + Z + "mid:fbl-2@yahoo.example");
  // 14:00 EDT on 8 March 2005 is 18:00 UTC, or 1110304800, so the zone name in the report's date
  // is taken into account.
  EXPECT_EQ(keys[4].rfind(root + "example.net" + Z + be64(1110304800) + Z + "sha:", 0), 0u);
  // The sender keeps its plus tag, in lower case, while the account is the plain address the tag
  // belongs to.
  EXPECT_EQ(rows[keys[3]],
            "{\"report_id\":\"mid:fbl-2@yahoo.example\",\"domain\":\"beta.example\",\"feedback_type\":\"abuse\","
            "\"reporter\":\"Yahoo! Mail AntiSpam Feedback Loop\",\"arrival\":1711958400,\"dated\":true,\"incidents\":1,"
            "\"source_ip\":\"192.0.2.5\",\"original_mail_from\":\"bob+promo@beta.example\",\"account\":"
            "\"bob@beta.example\",\"attributed_by\":\"original-mail-from\"}");
  // The id at the front is a hash, so the comparison starts at the domain. Fields the report did
  // not give are stored as null, and an undated record has arrival 0 with dated false.
  EXPECT_EQ(rows[keys[0]].substr(rows[keys[0]].find("\"domain\"")),
            "\"domain\":\"acme.example\",\"feedback_type\":\"abuse\",\"reporter\":\"unknown\",\"arrival\":0,\"dated\":"
            "false,\"incidents\":1,\"source_ip\":null,\"original_mail_from\":null,\"account\":\"ann@acme.example\","
            "\"attributed_by\":\"return-path\"}");
  auto header_from = store::decode_arf_complaint(rows[keys[1]]);
  ASSERT_TRUE(header_from);
  // This report has no User-Agent, so the reporter is the host name from Reporting-MTA without its
  // dns; part.
  EXPECT_EQ(header_from->reporter, "mx.jmrp.example");
  EXPECT_EQ(header_from->attributed_by, "header-from");
  auto rfc = store::decode_arf_complaint(rows[keys[4]]);
  ASSERT_TRUE(rfc);
  // An unattributed complaint is still stored, with both the account and the way of attribution
  // left empty.
  EXPECT_EQ(rfc->account, std::nullopt);
  EXPECT_EQ(rfc->attributed_by, std::nullopt);
  EXPECT_EQ(rfc->source_ip, "192.0.2.1");

  // --report, narrowed by a domain given in upper case.
  RunResult rep = arf({"--report", "--address", "abuse@acme.example", "--domain", "ACME.Example"});
  EXPECT_EQ(rep.status, 0);
  // With --report the mailbox is not scanned, so only the line about the resolved address appears.
  EXPECT_EQ(rep.err, "resolved abuse@acme.example -> tenant " + tenant + "\n");
  // The three acme.example records are messages 3, 4 and 7, with 1 + 1 + 3 = 5 complaints.
  EXPECT_EQ(rep.out.rfind("3 complaint report(s) for acme.example, 5 complaint(s) in total\n", 0), 0u) << rep.out;
}

TEST_F(ArfIngest, AReportedDomainOfAnyLengthIsFiledCutTo256Bytes) {
  // Five labels of 60 bytes: a name of 312 bytes, longer than DNS allows.
  std::string long_domain;
  // Each label adds 60 bytes and a dot, 305 in all, and the final example brings the name to 312.
  // The cut at 256 therefore falls inside the fifth label, after 12 of its letters.
  for (char c : std::string("abcde")) long_domain += std::string(60, c) + ".";
  long_domain += "example";
  append(complaint("Message-ID: <long-1@x.example>\r\n",
                   "Feedback-Type: abuse\r\nReported-Domain: " + long_domain +
                       "\r\nOriginal-Mail-From: <ann@acme.example>"));
  // A blank in the reported domain: no domain, and the sender's does not
  // stand in for it.
  append(complaint("Message-ID: <blank-2@x.example>\r\n",
                   "Feedback-Type: abuse\r\nReported-Domain: two words.example\r\nOriginal-Mail-From: <ann@acme.example>"));
  RunResult r = arf({"--address", "abuse@acme.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The second complaint counts as attributed, since its sender is known, yet it is not stored,
  // because without a domain there is no key to file it under.
  EXPECT_NE(r.err.find("  uid 2: abuse complaint from unknown reporter about ? (sender ann@acme.example, 1 incident(s)) "
                       "(no domain to file it under)\n"
                       "parsed 2, stored 1, skipped 0 (not a complaint), 0 unattributed, 1 with no domain\n"),
            std::string::npos)
      << r.err;
  const std::string cut = long_domain.substr(0, 256);
  Rows rows = arf_rows(tenant);
  ASSERT_EQ(rows.size(), 1u);
  const auto& [key, value] = *rows.begin();
  // Both the key and the domain inside the record must hold the cut name. The time is 0 because
  // this mail carries no date of any kind.
  EXPECT_EQ(key, Keyspace::arf_complaint(tenant, cut, 0, "mid:long-1@x.example"));
  auto record = store::decode_arf_complaint(value);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->domain, cut);
  EXPECT_EQ(record->account, "ann@acme.example");
}

// Four mails with the same report fields differ only in what stands before or in their header. Two
// must be stored and two skipped, and the run must still end with status 0.
TEST_F(ArfIngest, FailureReportsBehindAnMboxFromLine) {
  // DMARC failure reports (RFC 6591) as a large sender mails them: an mbox
  // "From " line before the header. The line is passed over.
  const std::string fields =
      "Feedback-Type: auth-failure\r\nUser-Agent: Lua/1.0\r\nVersion: 1\r\nAuth-Failure: dmarc\r\n"
      "Original-Mail-From: <ann@acme.example>\r\nArrival-Date: Tue, 02 Apr 2024 10:00:00 +0000\r\n"
      "Source-IP: 198.51.100.7\r\nReported-Domain: acme.example";
  // This From line ends in a bare LF and the next mail's in CRLF; both forms have to be passed
  // over.
  append("From dmarc-noreply@provider.example Tue Apr  2 10:00:00 2024\n" +
         complaint("Message-ID: <ruf-1@provider.example>\r\n", fields, "text/rfc822-headers",
                   "From: ann@acme.example\r\nSubject: hello\r\n"));
  append("From dmarc-noreply@provider.example Tue Apr  2 10:05:00 2024\r\n" +
         complaint("Message-ID: <ruf-2@provider.example>\r\n", fields));
  // Anything else before the header is still no mail, and a header past
  // the limits is not read; each gets a line.
  append("From dmarc-noreply@provider.example Tue Apr  2 10:00:00 2024\nFrom dmarc-noreply@provider.example\n" +
         complaint("", fields));
  // Twenty thousand fields are twice the limit of 10,000 lines that the expected message names, so
  // the report behind them is never reached.
  std::string many;
  for (int i = 0; i < 20'000; ++i) many += "X-H: v\r\n";
  append(many + complaint("Message-ID: <ruf-4@provider.example>\r\n", fields));
  RunResult r = arf({"--address", "abuse@acme.example"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only one From line is passed over, so in the third mail the second such line is taken for a
  // broken header. Both unusable mails are counted as skipped under the heading for mail that is
  // not a complaint.
  EXPECT_EQ(r.err, "resolved abuse@acme.example -> tenant " + tenant +
                       "\nscanning 4 message(s) in abuse@acme.example/INBOX\n"
                       "  uid 3: not a mail message (its mbox \"From \" line is followed by \"From "
                       "dmarc-noreply@provider.example\", not a header field); skipped\n"
                       "  uid 4: unreadable mail (more than 10000 lines of header fields); skipped\n"
                       "parsed 2, stored 2, skipped 2 (not a complaint), 0 unattributed, 0 with no domain\n");
  Rows rows = arf_rows(tenant);
  ASSERT_EQ(rows.size(), 2u);
  for (const char* id : {"mid:ruf-1@provider.example", "mid:ruf-2@provider.example"}) {
    // 1712052000 is 10:00 UTC on 2 April 2024, the arrival date the two reports share. Their keys
    // differ only in the id, so both records survive side by side.
    const std::string key = Keyspace::arf_complaint(tenant, "acme.example", 1712052000, id);
    // Checked before the row is used, because the map's index operator would insert an empty value
    // for a missing key.
    ASSERT_EQ(rows.count(key), 1u) << id;
    auto record = store::decode_arf_complaint(rows[key]);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->feedback_type, "auth-failure");
    EXPECT_EQ(record->account, "ann@acme.example");
    EXPECT_EQ(record->attributed_by, "original-mail-from");
    EXPECT_EQ(record->source_ip, "198.51.100.7");
  }
}

}  // namespace
