// The TLS-RPT and DMARC views over parsed reports, and their summary texts.
#include <gtest/gtest.h>

#include "report_mail.hpp"
#include "tolvin/reports/dmarc_report.hpp"
#include "tolvin/reports/names.hpp"
#include "tolvin/reports/tls_report.hpp"

namespace {

using namespace tolvin::reports;
namespace rm = tolvin::test_support::reports;

// Renders the document as JSON, gzips it, wraps it in a mail and runs the real parser on that
// mail, so each test covers the whole path. A parse failure throws its error text, which gtest
// reports as a failed test, and so the missing view is not dereferenced.
tls_report::TlsRptReport tls_view(const rm::TlsDoc& doc) {
  auto p = tls_report::parse_tls_report(rm::message({{"application/tlsrpt+gzip", "r.json.gz", rm::gzip(rm::tls_json(doc))}}));
  if (!p) throw std::runtime_error(p.error);
  return *p.view;
}

// The same path for DMARC: the XML goes into a zip with one entry, the zip into a mail, and a
// failed parse throws.
dmarc_report::AggregateReport dmarc_view(const rm::DmarcDoc& doc) {
  auto p = dmarc_report::parse_aggregate_report(rm::message({{"application/zip", "r.zip", rm::zip({{"r.xml", rm::dmarc_xml(doc)}})}}));
  if (!p) throw std::runtime_error(p.error);
  return *p.view;
}

TEST(TlsView, SummaryAndTotals) {
  // The two times lie 100 and 200 seconds after the epoch, so the summary must show them converted
  // to epoch seconds.
  auto v = tls_view({.org = "Acme", .report_id = "r-1", .start = "1970-01-01T00:01:40Z", .end = "1970-01-01T00:03:20Z",
                     .policies = {{.domain = "D", .success = 7, .failure = 2}}});
  EXPECT_EQ(v.summary(), "TLS report r-1 from Acme for D [100..200]: 7 ok, 2 failed, 1 policy block(s)");
}

TEST(TlsView, EdgesOfTheView) {
  // No policies.
  auto none = tls_view({});
  // With no policy blocks the sums are zero and the domain list is empty, which leaves two blanks
  // between "for" and the bracket in the summary. The default period is one day: 1712015999 is
  // 1711929600 + 86399.
  EXPECT_EQ(none.total_success(), 0u);
  EXPECT_EQ(none.total_failure(), 0u);
  EXPECT_TRUE(none.domains().empty());
  EXPECT_EQ(none.summary(),
            "TLS report 2024-04-01T00:00:00Z_acme.example from Provider Inc. for  [1711929600..1712015999]: 0 ok, 0 "
            "failed, 0 policy block(s)");
  // No organisation name; a start before 1970.
  auto unnamed = tls_view({.org = std::nullopt, .start = "1969-12-31T23:59:59Z"});
  // A missing organisation name gets a placeholder, unlike an empty one.
  EXPECT_EQ(unnamed.org, "unknown");
  // One second before the epoch is clamped to 0 and does not wrap round to a huge unsigned value.
  EXPECT_EQ(unnamed.begin, 0u);
  // An empty organisation name stays empty.
  EXPECT_EQ(tls_view({.org = ""}).org, "");
  // Blocks for B then A, one of them twice, one with an empty domain, and
  // a type the view does not know.
  auto v = tls_view({.policies = {{.type = "sts", .domain = "B", .success = 1},
                                  {.type = "no-policy-found", .domain = "A", .success = 2},
                                  {.type = "tlsa", .domain = "B", .failure = 3},
                                  {.type = "dane", .domain = ""},
                                  {.type = "sts", .domain = "b"}}});
  // The domains are distinct and sorted by byte, so upper case comes before lower case, and "B"
  // and "b" count as two names. The empty domain is left out.
  EXPECT_EQ(v.domains(), (std::vector<std::string>{"A", "B", "b"}));
  // Blocks keep the order of the report, so index 3 is the block of type "dane".
  EXPECT_EQ(v.policies[3].policy_type, "other");
  // Successes are 1 + 2 from the first two blocks; the 3 failures all come from the third.
  EXPECT_EQ(v.total_success(), 3u);
  EXPECT_EQ(v.total_failure(), 3u);
  EXPECT_NE(v.summary().find(" for A,B,b ["), std::string::npos) << v.summary();
  // The block count includes the repeated domain and the empty one, so it can be larger than the
  // number of domains shown.
  EXPECT_NE(v.summary().find("5 policy block(s)"), std::string::npos) << v.summary();
}

TEST(TlsView, FailureRows) {
  // Result names that must come through unchanged. The loop below adds one failure for each, in
  // this order, so that row i can be compared with entry i.
  const char* results[] = {"starttls-not-supported", "certificate-host-mismatch", "certificate-expired",
                           "certificate-not-trusted", "validation-failure", "tlsa-invalid", "dnssec-invalid",
                           "dane-required", "sts-policy-fetch-error", "sts-policy-invalid", "sts-webpki-invalid"};
  rm::TlsPolicyBlock block{.domain = "a.example"};
  for (const char* r : results) block.failures.push_back({.result_type = r});
  // The names are matched with case, so this spelling falls to "other".
  block.failures.push_back({.result_type = "STARTTLS-not-supported"});
  block.failures.push_back({.result_type = "certificate-expired", .sending_mta_ip = "192.0.2.1", .receiving_mx = "M",
                            .additional = "see-logs", .count = 5});
  // With both a reason code and additional information given, the row's reason must be the code.
  block.failures.push_back({.reason_code = "code", .additional = "info"});
  auto v = tls_view({.policies = {block, {.domain = "b.example", .failures = {{.count = 9}}}}});
  auto rows = v.failure_rows();
  // Eleven listed results, three special rows of the first block and one row of the second. This
  // is an ASSERT because the lines below index into the rows.
  ASSERT_EQ(rows.size(), 11u + 4u);
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(rows[i]->result, results[i]);
  EXPECT_EQ(rows[11]->result, "other");
  EXPECT_EQ(*rows[12], (tls_report::FailureRow{"certificate-expired", "192.0.2.1", "M", std::nullopt, "see-logs", 5}));
  EXPECT_EQ(rows[13]->reason, "code");
  EXPECT_EQ(rows[14]->count, 9u);  // the second block's row comes last
}

TEST(DmarcView, SummaryAndTotals) {
  // DKIM fails but SPF passes. One pass is enough, so all 3 messages of the row count as passing;
  // the summary counts messages and source rows separately.
  auto v = dmarc_view({.org = "Acme", .report_id = "r-1", .begin = 100, .end = 200, .domain = "D", .p = "reject",
                       .rows = {{.count = 3, .dkim = "fail", .spf = "pass"}}});
  EXPECT_EQ(v.summary(), "DMARC report r-1 from Acme for D [100..200]: 3 msgs, 3 pass, 0 fail, policy p=reject, 1 source rows");
}

TEST(DmarcView, EdgesOfTheView) {
  auto empty = dmarc_view({.p = std::nullopt});
  EXPECT_EQ(empty.total_messages(), 0u);
  // A policy that is absent and one that is not recognised, as "bogus" below, both read as
  // "unspecified".
  EXPECT_EQ(empty.policy, "unspecified");
  EXPECT_NE(empty.summary().find(": 0 msgs, 0 pass, 0 fail, policy p=unspecified, 0 source rows"), std::string::npos);
  auto v = dmarc_view({.p = "bogus",
                       .rows = {{.source_ip = std::nullopt, .count = 4, .dkim = "pass", .spf = "fail"},
                                {.count = 5, .disposition = "none", .dkim = "fail", .spf = "fail"},
                                {.count = 6, .disposition = "Quarantine", .dkim = "softfail", .spf = "neutral"},
                                {.count = 7, .disposition = "whatever", .spf = "pass"}}});
  EXPECT_EQ(v.policy, "unspecified");
  // Stops the test here if a row is missing, before the rows are indexed.
  ASSERT_EQ(v.rows.size(), 4u);
  EXPECT_EQ(v.rows[0].source_ip, "unknown");
  // DKIM alone passes the row, even though SPF fails.
  EXPECT_TRUE(v.rows[0].pass);
  EXPECT_FALSE(v.rows[1].pass);
  // A known disposition is recognised in any case and stored in lower case; an unknown one becomes
  // "unspecified", as row 3 shows.
  EXPECT_EQ(v.rows[2].disposition, "quarantine");
  // Results such as softfail and neutral do not count as a pass.
  EXPECT_FALSE(v.rows[2].pass);
  EXPECT_EQ(v.rows[3].disposition, "unspecified");
  // The totals add message counts, not rows: 4 + 5 + 6 + 7 = 22, of which rows 0 and 3 pass (4 +
  // 7) and rows 1 and 2 fail (5 + 6).
  EXPECT_EQ(v.total_messages(), 22u);
  EXPECT_EQ(v.passing_messages(), 11u);
  EXPECT_EQ(v.failing_messages(), 11u);
  // Case and blanks of the texts are the report's.
  auto named = dmarc_view({.org = "Org Name", .domain = "Acme.Example"});
  EXPECT_EQ(named.domain, "Acme.Example");
  EXPECT_EQ(named.org, "Org Name");
}

TEST(Views, ParseFailuresComeBackAsTexts) {
  // No input, bytes that are not UTF-8, a message built without parts, and report JSON with no
  // mail around it. Both parsers must answer each one with an error text and not throw.
  for (const std::string& raw : {std::string(), std::string("\xff\xfe garbage"), rm::message({}),
                                 rm::tls_json({.policies = {{.domain = "a.example"}}})}) {
    auto t = tls_report::parse_tls_report(raw);
    EXPECT_FALSE(t);
    EXPECT_FALSE(t.error.empty());
    auto d = dmarc_report::parse_aggregate_report(raw);
    EXPECT_FALSE(d);
    EXPECT_FALSE(d.error.empty());
  }
}

TEST(Names, DomainNames) {
  const std::string label63(63, 'a'), label64(64, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253 bytes, the
  // longest name accepted.
  std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string name;
    bool ok;
    bool ok_any_length;  // without the label and name limits
  };
  // One trailing dot is allowed and not counted, so 254 bytes with it still pass, while 254 bytes
  // without it fail on length alone. The literals are split after some hex escapes because a
  // following c or b would be read as another hex digit. The explicit length 11 keeps the bytes
  // behind the NUL.
  const Case cases[] = {
      {"acme.example", true, true},   {"Acme.Example", true, true},    {"acme.example.", true, true},
      {"xn--bcher-kva.example", true, true}, {"b\xc3\xbc" "cher.de", true, true}, {label63 + ".example", true, true},
      {name253, true, true},          {name253 + ".", true, true},
      {"", false, false},             {".", false, false},             {"a..b", false, false},
      {".a", false, false},           {"a.example..", false, false},   {label64 + ".example", false, true},
      {name253 + "c", false, true},   {std::string(300, 'x'), false, true},
      {std::string("a\0b.example", 11), false, false}, {"a b.example", false, false}, {"a\tb", false, false},
      {"a\x7f" "b", false, false},  {"a\nb", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_domain_name(c.name), c.ok) << c.name;
    EXPECT_EQ(is_domain_name_any_length(c.name), c.ok_any_length) << c.name;
  }
}

}  // namespace
