// Report records fitted to the database's key and value limits.
#include <gtest/gtest.h>

#include <string>

#include "tolvin/core/text.hpp"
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

// The value as stored, and whether header From texts one byte longer than
// the cut would still have fitted.
void expect_tight(const DmarcSummary& fitted, const DmarcSummary& before, const DmarcCuts& cuts) {
  const std::string value = encode_dmarc_summary(fitted);
  EXPECT_LE(value.size(), kValueBudget);
  ASSERT_TRUE(decode_dmarc_summary(value));
  DmarcSummary longer = fitted;
  for (size_t i = 0; i < longer.rows.size(); ++i)
    if (longer.rows[i].header_from.size() == cuts.from_bytes) longer.rows[i].header_from += 'x';
  EXPECT_GT(encode_dmarc_summary(longer).size(), kValueBudget);
  EXPECT_EQ(fitted.total_messages, before.total_messages);
  EXPECT_EQ(fitted.failing_messages, before.failing_messages);
}

TEST(ReportRows, DmarcRowsOfAReportAreKeptWithTheirHeaderFromCut) {
  // 512 failing rows, each with a 300-byte header From: 160 KB of rows, more
  // than a value holds. Every row stays, in report order; the header From
  // texts are cut to one length.
  DmarcSummary s;
  s.report_id = "r-512";
  s.org = "Receiver";
  s.policy = "reject";
  for (uint64_t i = 0; i < 512; ++i)
    s.rows.push_back({"198.51.100." + std::to_string(i % 250), "reject", std::string(300, 'f') + ".example", i, false,
                      false});
  s.total_messages = s.failing_messages = 512 * 511 / 2;
  const DmarcSummary before = s;
  const DmarcCuts cuts = fit(s);
  ASSERT_EQ(s.rows.size(), 512u);
  EXPECT_EQ(cuts.rows_over_cap, 0u);
  EXPECT_EQ(cuts.rows_over_budget, 0u);
  EXPECT_EQ(cuts.froms_cut, 512u);
  EXPECT_GT(cuts.from_bytes, 100u);
  EXPECT_LT(cuts.from_bytes, 308u);
  for (size_t i = 0; i < 512; ++i) {
    EXPECT_EQ(s.rows[i].count, i);
    EXPECT_EQ(s.rows[i].source_ip, before.rows[i].source_ip);
    EXPECT_EQ(s.rows[i].header_from, before.rows[i].header_from.substr(0, cuts.from_bytes));
  }
  expect_tight(s, before, cuts);
  EXPECT_EQ(describe(cuts), "header From cut to " + std::to_string(cuts.from_bytes) +
                                " bytes in 512 row(s) to fit the stored value's 99000-byte size budget");

  // Short texts stay whole while the long ones are cut, on a character
  // boundary.
  DmarcSummary mixed;
  for (uint64_t i = 0; i < 512; ++i)
    mixed.rows.push_back({"192.0.2.1", "none", i % 2 ? "acme.example" : std::string(400, '\xC3'), i, true, false});
  for (auto& r : mixed.rows)
    if (r.header_from.size() == 400)
      for (size_t k = 1; k < 400; k += 2) r.header_from[k] = '\xA9';  // 200 times U+00E9
  const DmarcSummary mixed_before = mixed;
  const DmarcCuts mixed_cuts = fit(mixed);
  EXPECT_EQ(mixed_cuts.froms_cut, 256u);
  for (const auto& r : mixed.rows) {
    if (r.count % 2) {
      EXPECT_EQ(r.header_from, "acme.example");
    } else {
      EXPECT_LE(r.header_from.size(), mixed_cuts.from_bytes);
      EXPECT_GE(r.header_from.size() + 1, mixed_cuts.from_bytes);
      EXPECT_TRUE(tolvin::core::valid_utf8(r.header_from));
    }
  }
  EXPECT_LE(encode_dmarc_summary(mixed).size(), kValueBudget);
  EXPECT_EQ(mixed.failing_messages, mixed_before.failing_messages);
}

TEST(ReportRows, DmarcRowsPastTheCapFailingFirst) {
  DmarcSummary s;
  s.report_id = "d";
  s.total_messages = 1000;
  // Every third row fails; each row's header From is 3,000 bytes, capped to
  // 1,024 and then cut for the budget.
  for (uint64_t i = 0; i < 1000; ++i)
    s.rows.push_back({"192.0.2.1", "none", std::string(3000, 'h'), i, i % 3 != 0, false});
  const DmarcSummary before = s;
  const DmarcCuts cuts = fit(s);
  ASSERT_EQ(s.rows.size(), 512u);
  EXPECT_EQ(cuts.rows_over_cap, 488u);
  EXPECT_EQ(cuts.rows_over_budget, 0u);
  EXPECT_EQ(cuts.froms_cut, 512u);
  // The 334 failing rows in report order (counts 0, 3, 6, ...), then the
  // first passing ones.
  for (size_t i = 0; i < 334; ++i) {
    EXPECT_FALSE(s.rows[i].passes());
    EXPECT_EQ(s.rows[i].count, 3 * i);
  }
  EXPECT_TRUE(s.rows[334].passes());
  EXPECT_EQ(s.rows[334].count, 1u);
  EXPECT_EQ(s.rows[511].count, 266u);
  expect_tight(s, before, cuts);
  EXPECT_EQ(describe(cuts), "488 source row(s) left out: a stored summary keeps 512 at most; header From cut to " +
                                std::to_string(cuts.from_bytes) +
                                " bytes in 512 row(s) to fit the stored value's 99000-byte size budget");

  // Within the limits, the rows stay as the report gave them.
  DmarcSummary plain;
  for (uint64_t i = 0; i < 512; ++i) plain.rows.push_back({"192.0.2.1", "none", "acme.example", i, i % 2 == 0, false});
  DmarcSummary plain_before = plain;
  EXPECT_EQ(fit(plain), DmarcCuts{});
  EXPECT_EQ(plain, plain_before);
  EXPECT_EQ(describe(DmarcCuts{}), "");
}

TEST(ReportRows, DmarcRowsLeftOutOnlyWhenCuttingCannotMakeRoom) {
  // Rows whose address texts alone are long (no report yields such rows):
  // passing rows are left out first, and the rest fit.
  DmarcSummary s;
  for (uint64_t i = 0; i < 200; ++i)
    s.rows.push_back({std::string(2000, 'a'), "none", "h.example", i, i % 2 == 0, false});
  const DmarcCuts cuts = fit(s);
  // Each row takes 1,043 bytes besides its header From (the address capped
  // to 1,024), the head 49: 94 rows fit, and their header From texts too.
  ASSERT_EQ(s.rows.size(), 94u);
  EXPECT_EQ(cuts, (DmarcCuts{.rows_over_budget = 106}));
  EXPECT_LE(encode_dmarc_summary(s).size(), kValueBudget);
  for (size_t i = 0; i < s.rows.size(); ++i) {
    EXPECT_FALSE(s.rows[i].passes()) << i;
    EXPECT_EQ(s.rows[i].count, 2 * i + 1);
  }
  EXPECT_EQ(describe(cuts), "106 source row(s) left out by the stored value's 99000-byte size budget");
}

}  // namespace
