// Report records fitted to the database's key and value limits.
#include <gtest/gtest.h>

#include <string>

#include "tolvin/reports/report_rows.hpp"
#include "tolvin/store/reports.hpp"

namespace {

using namespace tolvin::store;
using namespace tolvin::reports;

TEST(ReportRows, ReportIdsAsKeySegments) {
  EXPECT_EQ(key_report_id("plain-id"), "plain-id");
  const std::string at_cap(kReportIdCap, 'r');
  EXPECT_EQ(key_report_id(at_cap), at_cap);
  const std::string over = at_cap + "s";
  const std::string k = key_report_id(over);
  EXPECT_EQ(k.size(), 180u + 1 + 64);
  EXPECT_EQ(k.substr(0, 181), std::string(180, 'r') + "#");
  EXPECT_EQ(key_report_id(over), k);
  EXPECT_NE(key_report_id(at_cap + "t"), k);
  // A zero byte never reaches the key; what stood before it does.
  const std::string nul("id\0tail", 7);
  const std::string kn = key_report_id(nul);
  EXPECT_EQ(kn.find('\0'), std::string::npos);
  EXPECT_EQ(kn.substr(0, 3), "id#");
  EXPECT_NE(kn, key_report_id(std::string("id\0tall", 7)));
  // The cut falls on a character boundary: 179 ASCII bytes, then a
  // two-byte character that would end past 180.
  const std::string mb = std::string(179, 'a') + "\xC3\xA9" + std::string(300, 'b');
  EXPECT_EQ(key_report_id(mb).substr(0, 180), std::string(179, 'a') + "#");
}

TEST(ReportRows, CappedTexts) {
  EXPECT_EQ(capped("abc", 10), "abc");
  EXPECT_EQ(capped("ab\xE2\x80\x94", 4), "ab");
  EXPECT_EQ(capped("ab\xE2\x80\x94", 5), "ab\xE2\x80\x94");
  EXPECT_EQ(capped("a\xFF", 10), "a\xEF\xBF\xBD");
}

TEST(ReportRows, TlsSummariesFitTheValueLimit) {
  TlsRptSummary s;
  s.report_id = "r";
  s.org = std::string(5000, 'o');
  s.success = 10;
  s.failure = 300;
  for (int i = 0; i < 300; ++i)
    s.failures.push_back({"certificate-expired", 1, "192.0.2.1", std::string(3000, 'm'), std::nullopt,
                          std::string(3000, '\x01')});
  fit(s);
  EXPECT_EQ(s.org.size(), kTextCap);
  EXPECT_EQ(s.failure, 300u);
  ASSERT_FALSE(s.failures.empty());
  EXPECT_LT(s.failures.size(), 256u);
  const std::string value = encode_tlsrpt_summary(s);
  EXPECT_LE(value.size(), kValueBudget);
  // One more row would not have fitted.
  TlsRptSummary more = s;
  more.failures.push_back(s.failures.back());
  EXPECT_GT(encode_tlsrpt_summary(more).size(), kValueBudget);
  EXPECT_EQ(decode_tlsrpt_summary(value), s);

  // Small rows: the first 256 are kept, as the codec would.
  TlsRptSummary small;
  for (uint64_t i = 0; i < 300; ++i) small.failures.push_back({"other", i, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  fit(small);
  ASSERT_EQ(small.failures.size(), 256u);
  EXPECT_EQ(small.failures[255].count, 255u);
}

TEST(ReportRows, DmarcSummariesKeepFailingRowsFirst) {
  DmarcSummary s;
  s.report_id = "d";
  s.total_messages = 1000;
  // Every third row fails; each row's header From is 3,000 bytes.
  for (uint64_t i = 0; i < 1000; ++i)
    s.rows.push_back({"192.0.2.1", "none", std::string(3000, 'h'), i, i % 3 != 0, false});
  fit(s);
  const std::string value = encode_dmarc_summary(s);
  EXPECT_LE(value.size(), kValueBudget);
  auto back = decode_dmarc_summary(value);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->total_messages, 1000u);
  ASSERT_FALSE(back->rows.empty());
  EXPECT_EQ(back->rows[0].header_from.size(), kTextCap);
  // Only failing rows fit, in report order: counts 0, 3, 6, ...
  for (size_t i = 0; i < back->rows.size(); ++i) {
    EXPECT_FALSE(back->rows[i].passes());
    EXPECT_EQ(back->rows[i].count, 3 * i);
  }
  EXPECT_EQ(back->rows.size(), (kValueBudget - 41 - 6 - 1 - 0 - 2) / (2 + 9 + 8 + 2 + 4 + 1 + 2 + kTextCap));

  // Within the limits, the rows stay as the report gave them.
  DmarcSummary plain;
  for (uint64_t i = 0; i < 512; ++i) plain.rows.push_back({"192.0.2.1", "none", "acme.example", i, i % 2 == 0, false});
  DmarcSummary before = plain;
  fit(plain);
  EXPECT_EQ(plain, before);
}

}  // namespace
