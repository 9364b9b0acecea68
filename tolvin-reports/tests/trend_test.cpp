// The trend printouts, against texts written out from their formats.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvin/reports/trend.hpp"

namespace {

using namespace tolvin::store;
using tolvin::reports::trend::Text;

// Midnight UTC, so adding less than kDay stays on the same printed day: kApr1 + 3600 still counts
// as 2024-04-01, while kApr1 + kDay opens the next line.
constexpr uint64_t kApr1 = 1711929600;  // 2024-04-01T00:00:00Z
constexpr uint64_t kDay = 86400;

// Closes the TLS printout only when there is a table of failure causes. The leading newline makes
// the blank line after the last table row, so expected texts append this directly.
const std::string kReadThis =
    "\nREAD THIS BEFORE ACTING: `sts-policy-fetch-error` and `sts-policy-invalid`\n"
    "are about the policy HOST, not the mail host. `certificate-*` and\n"
    "`validation-failure` name a specific MX above. `starttls-not-supported`\n"
    "from a host we do serve STARTTLS on usually means a middlebox stripped it.\n";

// The session totals and the rows are set independently and nothing reconciles them, so a test can
// state failures that no row explains, as tls(kApr1, 4, 9) does.
TlsRptSummary tls(uint64_t begin, uint64_t ok, uint64_t failed, std::vector<TlsFailureRow> rows = {}) {
  TlsRptSummary s;
  s.report_id = "r" + std::to_string(begin);
  s.org = "Provider";
  s.date_begin = begin;
  // The end is the last second of the day, not the next midnight, so a report covers one calendar
  // day when it begins at midnight.
  s.date_end = begin + kDay - 1;
  s.success = ok;
  s.failure = failed;
  s.policy_types = {"sts"};
  s.failures = std::move(rows);
  return s;
}

// An absent ip or mx is a case of its own in the printout: a missing mx prints as "(unnamed)", a
// missing ip leaves the last column empty.
TlsFailureRow row(std::string result, uint64_t count, std::optional<std::string> ip, std::optional<std::string> mx) {
  return TlsFailureRow{std::move(result), count, std::move(ip), std::move(mx), std::nullopt, std::nullopt};
}

// Covers both groupings of the TLS printout: reports merged by the day they begin, and failure
// rows merged by result and MX.
TEST(TlsTrend, DaysCausesAndAdvice) {
  std::vector<TlsFailureRow> six;
  // Six addresses under one cause with no MX: their sessions add up to 6, but four addresses are
  // printed and the other two become "(+2 more)".
  for (int i = 1; i <= 6; ++i) six.push_back(row("starttls-not-supported", 1, "198.51.100." + std::to_string(i), std::nullopt));
  six.push_back(row("validation-failure", 4, std::nullopt, "mx2.acme.example"));
  // The first two reports share a day, giving 10 + 5 = 15 ok and 0 + 3 = 3 failed over 2 reports.
  // The two certificate-expired rows agree in result, MX and address, so they become one line of 2
  // + 1 = 3 sessions with the address listed once.
  const std::vector<TlsRptSummary> summaries = {
      tls(kApr1, 10, 0),
      tls(kApr1 + 3600, 5, 3,
          {row("certificate-expired", 2, "192.0.2.1", "mx1.acme.example"),
           row("certificate-expired", 1, "192.0.2.1", "mx1.acme.example")}),
      tls(kApr1 + kDay, 7, 0),
      tls(kApr1 + 2 * kDay, 0, 10, six),
  };
  Text t = tolvin::reports::trend::tlsrpt(summaries, "acme.example");
  EXPECT_EQ(t.err, "");
  // The whole text is compared, so spacing counts too: the validation-failure line ends in two
  // spaces because its address list is empty. Causes are not sorted by size, since 3, 6 and 4
  // sessions appear in that order. The totals are 10 + 5 + 7 + 0 = 22 ok and 3 + 10 = 13 failed.
  EXPECT_EQ(t.out,
            "TLS reports for acme.example: 4 report(s)\n\nday                  ok     failed  reports\n2024-04-01         "
            "  15          3        2  <-- failures\n2024-04-02            7          0        1\n2024-04-03          "
            "  0         10        1  <-- failures\n\ntotal: 22 ok, 13 failed\n\nfailures by cause:\nresult              "
            "         our MX                     sessions  sending IPs\ncertificate-expired          mx1.acme.example    "
            "              3  192.0.2.1\nstarttls-not-supported       (unnamed)                         6  198.51.100.1, "
            "198.51.100.2, 198.51.100.3, 198.51.100.4 (+2 more)\nvalidation-failure           mx2.acme.example         "
            "         4  \n" +
                kReadThis);
}

// Three endings that print neither the cause table nor the advice after it: no reports at all,
// failures without rows, and no failures. With no reports the TLS text still goes to out, unlike
// the DMARC one, which goes to err.
TEST(TlsTrend, NothingStoredAndNothingToAct) {
  EXPECT_EQ(tolvin::reports::trend::tlsrpt({}, "acme.example").out,
            "no stored TLS reports for acme.example\n\nThat is not necessarily a fault: reporters send daily at most, "
            "and only\nif they have traffic to us. Check the record is published and resolves:\n  dig +short TXT "
            "_smtp._tls.acme.example\n");
  const std::string head = "TLS reports for d: 1 report(s)\n\nday                  ok     failed  reports\n";
  // Nine failures with an empty row list: the day is still marked, but a note about the missing
  // details replaces the table.
  EXPECT_EQ(tolvin::reports::trend::tlsrpt({tls(kApr1, 4, 9)}, "d").out,
            head + "2024-04-01            4          9        1  <-- failures\n\ntotal: 4 ok, 9 failed\n\n9 failed "
                   "session(s) reported with NO failure details \xE2\x80\x94 the reporter counted them without saying "
                   "why (RFC 8460 makes the detail optional). Nothing to act on from this report.\n");
  EXPECT_EQ(tolvin::reports::trend::tlsrpt({tls(kApr1, 4, 0)}, "d").out,
            head + "2024-04-01            4          0        1\n\ntotal: 4 ok, 0 failed\n\nno failures reported.\n");
}

// Result, address and MX texts come from outside reports, so control characters must reach the
// terminal only in escaped form.
TEST(TlsTrend, ColumnsNeverCutAndStoredTextIsEscaped) {
  const std::string long_mx(40, 'm');
  Text t = tolvin::reports::trend::tlsrpt(
      {tls(kApr1, 0, 1, {row("certificate-expired\x1b[2J", 1, "192.0.2.1\r", long_mx)})}, "d");
  // Width is measured after escaping: the result grows to 19 + 6 + 3 = 28 characters, which fills
  // its column, so a single space follows. Measured on the raw 23 characters, it would get five
  // more. The 40-character MX overruns its column and pushes the count to the right instead of
  // being shortened.
  EXPECT_NE(t.out.find("certificate-expired\\u{1b}[2J " + long_mx + "        1  192.0.2.1\\r\n"), std::string::npos)
      << t.out;
  EXPECT_EQ(t.out.find('\x1b'), std::string::npos);
}

// The failing count is derived, so pass must not exceed messages or the unsigned subtraction
// wraps. Rows are not checked against it; a gap between the two is what the notes on missing rows
// report.
DmarcSummary dmarc(uint64_t begin, uint64_t messages, uint64_t pass, std::string org,
                   std::vector<DmarcSourceRow> rows = {}) {
  DmarcSummary s;
  s.report_id = "d" + std::to_string(begin);
  s.org = std::move(org);
  s.policy = "reject";
  s.date_begin = begin;
  s.date_end = begin + kDay - 1;
  s.total_messages = messages;
  s.passing_messages = pass;
  s.failing_messages = messages - pass;
  s.rows = std::move(rows);
  return s;
}

const std::string kDmarcHead = "day            messages       pass       fail    fail%\n";

// The passing row of the first report is not listed as a source. The second has 5 - 3 = 2 failures
// and no rows, so both go into the note on older summaries. The third has no messages and must
// print 0.00% rather than divide by zero. Overall, 1 + 2 + 0 = 3 of 3 + 5 + 0 = 8 failed.
TEST(DmarcTrend, DaysFailingSourcesAndOlderSummaries) {
  const std::vector<DmarcSummary> summaries = {
      dmarc(kApr1, 3, 2, "google.com",
            {{"192.0.2.1", "none", "acme.example", 2, true, false},
             {"203.0.113.9", "quarantine", "acme.example", 1, false, false}}),
      // Stored in the first form, without rows.
      dmarc(kApr1 + kDay, 5, 3, "Yahoo"),
      dmarc(kApr1 + 2 * kDay, 0, 0, "Empty"),
  };
  Text t = tolvin::reports::trend::dmarc(summaries, "acme.example");
  EXPECT_EQ(t.err, "");
  EXPECT_EQ(t.out,
            "acme.example: 3 report(s)\n" + kDmarcHead +
                "2024-04-01            3          2          1   33.33%\n2024-04-02            5          3          "
                "2   40.00%\n2024-04-03            0          0          0    0.00%\n\nfailing sources:\nday          "
                "reporter         source ip           msgs  verdicts            disposition header From\n2024-04-01   "
                "google.com       203.0.113.9            1  dkim=fail spf=fail  quarantine  acme.example\n\n2 failing "
                "message(s) have no stored source rows (stored before row support) \xE2\x80\x94 re-run the ingest "
                "without --report to upgrade them.\n\n3 of 8 messages failed DMARC alignment. Check each source above: "
                "an unfamiliar IP spoofing the domain means the policy is WORKING; a legitimate forwarder there means "
                "p=quarantine is discarding real mail.\n");
}

TEST(DmarcTrend, OnlyOlderSummariesAndNothingFailing) {
  Text v1 = tolvin::reports::trend::dmarc({dmarc(kApr1, 4, 1, "Yahoo")}, "d");
  EXPECT_EQ(v1.out, "d: 1 report(s)\n" + kDmarcHead +
                        "2024-04-01            4          1          3   75.00%\n\n3 failing message(s) have no stored "
                        "source rows (stored before row support) \xE2\x80\x94 re-run the ingest without --report to "
                        "upgrade them.\n\n3 of 4 messages failed DMARC alignment. Check each source above: an "
                        "unfamiliar IP spoofing the domain means the policy is WORKING; a legitimate forwarder there "
                        "means p=quarantine is discarding real mail.\n");
  // A row that passed on DKIM alone is no failing source, even though the
  // summary counts failures.
  Text dkim_only = tolvin::reports::trend::dmarc({dmarc(kApr1, 4, 1, "X", {{"192.0.2.7", "none", "d", 3, true, false}})}, "d");
  EXPECT_EQ(dkim_only.out.find("failing sources"), std::string::npos);
  // The row passes, so it explains none of the 4 - 1 = 3 failures and all three count as lacking
  // rows. The match stops before the reason, which this case leaves open.
  EXPECT_NE(dkim_only.out.find("\n3 failing message(s) have no stored source rows"), std::string::npos);
  EXPECT_EQ(tolvin::reports::trend::dmarc({dmarc(kApr1, 4, 4, "X")}, "d").out,
            "d: 1 report(s)\n" + kDmarcHead +
                "2024-04-01            4          4          0    0.00%\n\nNo failing messages on record: the policy can "
                "be tightened.\n");
}

// The reason for missing rows is judged per summary: no rows at all means an older one, a full 512
// means the cap. Each reason gets its own count and paragraph.
TEST(DmarcTrend, RowsOverTheCapAreNotTakenForOlderSummaries) {
  // A report of 600 failing sources keeps the first 512 of them.
  std::vector<DmarcSourceRow> kept;
  // One message per row, so 512 rows explain 512 of the 600 failures and leave 88. The modulo
  // keeps the last octet below 250; addresses repeat, but the rows still count one by one.
  for (int i = 0; i < 512; ++i) kept.push_back({"192.0.2." + std::to_string(i % 250), "none", "d", 1, false, false});
  const std::vector<DmarcSummary> summaries = {dmarc(kApr1, 600, 0, "big", kept), dmarc(kApr1 + kDay, 4, 1, "Yahoo")};
  const std::string out = tolvin::reports::trend::dmarc(summaries, "d").out;
  const std::string older =
      "\n3 failing message(s) have no stored source rows (stored before row support) \xE2\x80\x94 re-run the ingest "
      "without --report to upgrade them.\n";
  const std::string capped =
      "\n88 failing message(s) have no stored source rows: their reports held more source rows than a stored summary "
      "keeps (512 at most), and a re-run cannot bring the rest back.\n";
  // The older note comes before the cap note, and the counts stay apart: 3 from the second report,
  // 88 from the first. Together the reports have 600 + 3 = 603 failures in 600 + 4 = 604 messages.
  EXPECT_NE(out.find(older + capped + "\n603 of 604 messages failed DMARC alignment."), std::string::npos) << out;
  // Rows over the cap alone: no word of an upgrade.
  const std::string alone = tolvin::reports::trend::dmarc({summaries[0]}, "d").out;
  EXPECT_NE(alone.find(capped + "\n600 of 600 messages"), std::string::npos) << alone;
  EXPECT_EQ(alone.find("upgrade"), std::string::npos);
}

TEST(DmarcTrend, RowsLeftOutForTheValueBudgetAreNamedAsSuch) {
  // Of a report of 512 failing rows, 300 were stored: not the cap of 512
  // rows but the size of the value left the rest out, and a re-run stores
  // them.
  std::vector<DmarcSourceRow> kept;
  for (int i = 0; i < 300; ++i) kept.push_back({"192.0.2." + std::to_string(i % 250), "none", "d", 1, false, false});
  // Some rows but fewer than 512, with 512 - 300 = 212 failures unexplained, is what selects the
  // size budget as the reason.
  const std::string out = tolvin::reports::trend::dmarc({dmarc(kApr1, 512, 0, "big", kept)}, "d").out;
  EXPECT_NE(out.find("\n212 failing message(s) have no stored source rows: their rows did not fit the stored value's "
                     "size budget (99000 bytes) and were left out \xE2\x80\x94 re-run the ingest without --report to "
                     "store them, with long header From texts cut instead.\n\n512 of 512 messages failed DMARC "
                     "alignment."),
            std::string::npos)
      << out;
  // The cap and older-summary wordings must be absent, because they give the reader different
  // advice: a re-run cannot recover rows lost to the cap, but it can store these.
  EXPECT_EQ(out.find("512 at most"), std::string::npos);
  EXPECT_EQ(out.find("upgrade"), std::string::npos);
}

// With nothing to print, out stays empty, so a caller that redirects the report gets no stray
// message in it.
TEST(DmarcTrend, NothingStoredGoesToStandardError) {
  Text t = tolvin::reports::trend::dmarc({}, "acme.example");
  EXPECT_EQ(t.out, "");
  EXPECT_EQ(t.err, "no stored reports for acme.example\n");
}

// Padding goes by code points, not bytes: the first text has 5 bytes but 3 characters and still
// gets two spaces, and the 3-byte dash gets two in front. Text wider than the column comes back
// whole from both functions.
TEST(Columns, CountCodePoints) {
  EXPECT_EQ(tolvin::reports::trend::left("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  EXPECT_EQ(tolvin::reports::trend::right("\xE2\x80\x94", 3), "  \xE2\x80\x94");
  EXPECT_EQ(tolvin::reports::trend::left("toolong", 3), "toolong");
  EXPECT_EQ(tolvin::reports::trend::right("toolong", 3), "toolong");
}

}  // namespace
