// The report summary rows over an embedded cell: puts, listings in key
// order, and listings of ranges several replies long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/cell_util.hpp"
#include "test_util.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("ReportRows.*");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::thrown_kind;

// Puts DMARC summaries, TLS-RPT summaries and ARF complaints into an embedded cell and reads them
// back through the store's listings. Small builders make each record from a few arguments, so a
// listed record can be compared whole with one built again. The order of a listing follows the
// keys, which lets the tests pin how tenant, domain, time and id are laid out. Tests of long
// listings first assert that one reply cannot hold the range.
class ReportRows : public testing::CellTest {};

// Row i carries i as its number and odd rows pass, so neighbouring rows differ and a lost or
// swapped one breaks a whole-record comparison. total_messages is just the number of rows.
DmarcSummary dmarc(std::string id, uint64_t begin, size_t rows = 1) {
  DmarcSummary s;
  s.report_id = std::move(id);
  s.org = "Org";
  s.policy = "none";
  s.date_begin = begin;
  s.date_end = begin + 86400;
  for (size_t i = 0; i < rows; ++i)
    s.rows.push_back({"192.0.2." + std::to_string(i % 256), i % 2 ? "pass" : "reject", "x.co", i, i % 2 == 1, false});
  s.total_messages = rows;
  return s;
}

std::vector<std::string> ids(const std::vector<DmarcSummary>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.report_id);
  return out;
}

// Te and x.co are prefixes of Ten and x.com, so a range that did not end each name would mix their
// rows in. Summaries a and b share the begin time 200: the id decides, although b was put first.
TEST_F(ReportRows, ListsOneDomainsDmarcSummariesByTimeThenId) {
  store.put_dmarc_summary("Ten", "x.co", dmarc("b", 200));
  store.put_dmarc_summary("Ten", "x.co", dmarc("a", 200));
  store.put_dmarc_summary("Ten", "x.co", dmarc("z", 100));
  store.put_dmarc_summary("Ten", "x.com", dmarc("other-domain", 150));
  store.put_dmarc_summary("Te", "x.co", dmarc("other-tenant", 150));
  EXPECT_EQ(ids(store.list_dmarc_summaries("Ten", "x.co")), (std::vector<std::string>{"z", "a", "b"}));
  EXPECT_EQ(ids(store.list_dmarc_summaries("Ten", "x.com")), (std::vector<std::string>{"other-domain"}));
  EXPECT_TRUE(store.list_dmarc_summaries("Ten", "y.co").empty());
  EXPECT_EQ(store.list_dmarc_summaries("Ten", "x.co")[0], dmarc("z", 100));
  EXPECT_EQ(get_raw(Keyspace::dmarc_report("Ten", "x.co", 100, "z")), encode_dmarc_summary(dmarc("z", 100)));
}

TEST_F(ReportRows, ListsEveryRowOfTwentyFullSummaries) {
  for (int i = 0; i < 20; ++i) store.put_dmarc_summary("Ten", "x.co", dmarc("r" + std::to_string(100 + i), 1000 + i, 512));
  const std::string prefix = Keyspace::dmarc_domain_prefix("Ten", "x.co");
  // If the data fitted one reply, the listing would pass without ever having to continue, so the
  // test stops here.
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));
  auto got = store.list_dmarc_summaries("Ten", "x.co");
  ASSERT_EQ(got.size(), 20u);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i], dmarc("r" + std::to_string(100 + i), 1000 + i, 512));
  }
}

// Time and id make the key, so the second r1 at 100 overwrites the first and its three rows
// remain. The unreadable rows at 150 and 160 sort between r1 and r2: finding r2 shows that the
// listing goes on past them.
TEST_F(ReportRows, ReplacesAReportMetAgainAndSkipsWhatDoesNotRead) {
  store.put_dmarc_summary("Ten", "x.co", dmarc("r1", 100, 1));
  store.put_dmarc_summary("Ten", "x.co", dmarc("r1", 100, 3));
  put_raw(Keyspace::dmarc_report("Ten", "x.co", 150, "bad"), "\x03garbage");
  put_raw(Keyspace::dmarc_report("Ten", "x.co", 160, "short"), std::string(40, '\x02'));
  store.put_dmarc_summary("Ten", "x.co", dmarc("r2", 200));
  auto got = store.list_dmarc_summaries("Ten", "x.co");
  EXPECT_EQ(ids(got), (std::vector<std::string>{"r1", "r2"}));
  EXPECT_EQ(got[0].rows.size(), 3u);
}

TlsRptSummary tls(std::string id, uint64_t begin, size_t failures) {
  TlsRptSummary s;
  s.report_id = std::move(id);
  s.org = "Org";
  s.date_begin = begin;
  s.date_end = begin + 1;
  s.policy_types = {"sts"};
  for (size_t i = 0; i < failures; ++i)
    s.failures.push_back({"validation-failure", i, "192.0.2.1", "mx.x.co", std::nullopt, std::string(200, 'r')});
  return s;
}

TEST_F(ReportRows, ListsTlsRptSummariesAcrossReplies) {
  // Begin times fall from 50 to 39 while ids rise from t10 to t21, so time must outrank id: got[0]
  // is t21 at 39 and got[11] is t10 at 50.
  for (int i = 0; i < 12; ++i) store.put_tlsrpt_summary("Ten", "x.co", tls("t" + std::to_string(10 + i), 50 - i, 40));
  store.put_tlsrpt_summary("Ten", "x.cz", tls("elsewhere", 1, 1));
  const std::string prefix = Keyspace::tlsrpt_domain_prefix("Ten", "x.co");
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));
  auto got = store.list_tlsrpt_summaries("Ten", "x.co");
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], tls("t" + std::to_string(21 - i), 39 + i, 40));  // oldest first

  // A put keeps at most 256 failures: of the 300 given, 256 come back. The caller's own summary
  // must still hold all 300 afterwards.
  TlsRptSummary big = tls("big", 60, 300);
  store.put_tlsrpt_summary("Ten", "y.co", big);
  auto stored = store.list_tlsrpt_summaries("Ten", "y.co");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].failures.size(), 256u);
  EXPECT_EQ(big.failures.size(), 300u);
}

ArfComplaint arf(std::string id, std::string domain, uint64_t arrival) {
  ArfComplaint c;
  c.report_id = std::move(id);
  c.domain = std::move(domain);
  c.feedback_type = "abuse";
  c.reporter = "fbl@isp";
  c.arrival = arrival;
  c.incidents = 1;
  return c;
}

std::vector<std::string> ids(const std::vector<ArfComplaint>& v) {
  std::vector<std::string> out;
  for (const auto& c : v) out.push_back(c.domain + "/" + std::to_string(c.arrival) + "/" + c.report_id);
  return out;
}

// Across a whole tenant the domain outranks the arrival time, so a.co at 9 comes before b.co at 1.
// The two b.co complaints at 5 are ordered by id.
TEST_F(ReportRows, ListsComplaintsOfOneDomainOrOfAll) {
  store.put_arf_complaint("Ten", arf("c2", "b.co", 5));
  store.put_arf_complaint("Ten", arf("c1", "b.co", 5));
  store.put_arf_complaint("Ten", arf("c9", "a.co", 9));
  store.put_arf_complaint("Ten", arf("c0", "b.co", 1));
  store.put_arf_complaint("Other", arf("x", "a.co", 1));
  EXPECT_EQ(ids(store.list_arf_complaints("Ten", std::nullopt)),
            (std::vector<std::string>{"a.co/9/c9", "b.co/1/c0", "b.co/5/c1", "b.co/5/c2"}));
  EXPECT_EQ(ids(store.list_arf_complaints("Ten", "b.co")),
            (std::vector<std::string>{"b.co/1/c0", "b.co/5/c1", "b.co/5/c2"}));
  EXPECT_TRUE(store.list_arf_complaints("Ten", "c.co").empty());
}

// The id is cut to 256 bytes before the key is built. Two ids with the same domain, arrival and
// first 256 bytes would therefore share one row.
TEST_F(ReportRows, StoresComplaintsUnderTheirCutTexts) {
  ArfComplaint c = arf(std::string(300, 'i'), "x.co", 7);
  c.reporter = std::string(300, 'r');
  store.put_arf_complaint("Ten", c);
  auto stored = get_raw(Keyspace::arf_complaint("Ten", "x.co", 7, std::string(256, 'i')));
  ASSERT_TRUE(stored);
  auto got = store.list_arf_complaints("Ten", "x.co");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], clamp_arf_complaint(c));
  EXPECT_EQ(got[0].report_id.size(), 256u);
  EXPECT_EQ(got[0].reporter.size(), 256u);
}

TEST_F(ReportRows, ListsComplaintsAcrossReplies) {
  // Even i go to a.co and odd i to b.co, each arriving at i. Sorted by domain first, all[1] is
  // a.co at 2 and all[121] is b.co at 3.
  for (int i = 0; i < 240; ++i) {
    ArfComplaint c = arf("c" + std::to_string(1000 + i), i % 2 ? "b.co" : "a.co", static_cast<uint64_t>(i));
    c.original_mail_from = std::string(250, 'm');
    c.reporter = std::string(250, 'r');
    store.put_arf_complaint("Ten", c);
  }
  const std::string prefix = Keyspace::arf_tenant_prefix("Ten");
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));
  auto all = store.list_arf_complaints("Ten", std::nullopt);
  ASSERT_EQ(all.size(), 240u);
  for (size_t i = 0; i < 120; ++i) {
    EXPECT_EQ(all[i].domain, "a.co");
    EXPECT_EQ(all[i].arrival, 2 * i);
    EXPECT_EQ(all[120 + i].domain, "b.co");
    EXPECT_EQ(all[120 + i].arrival, 2 * i + 1);
  }
  EXPECT_EQ(store.list_arf_complaints("Ten", "b.co").size(), 120u);
}

TEST_F(ReportRows, RefusesTextsThatWouldShapeAnotherKey) {
  // A domain holding 00 would land its rows inside another domain's range.
  EXPECT_EQ(thrown_kind([&] { store.put_dmarc_summary("Ten", "x.co\0evil"s, dmarc("r", 1)); }),
            StoreError::Kind::Invalid);
  EXPECT_EQ(thrown_kind([&] { store.put_dmarc_summary("Ten", "x.co", dmarc("r\0x"s, 1)); }), StoreError::Kind::Invalid);
  // Unlike the 300-byte complaint id above, this id is refused and not cut: with its prefix the
  // key would exceed FoundationDB's limit of 10,000 bytes.
  EXPECT_EQ(thrown_kind([&] { store.put_tlsrpt_summary("Ten", "x.co", tls(std::string(10000, 'r'), 1, 0)); }),
            StoreError::Kind::Invalid);
  EXPECT_EQ(thrown_kind([&] { store.put_arf_complaint("Ten", arf("c", "a\0b"s, 1)); }), StoreError::Kind::Invalid);
  EXPECT_EQ(thrown_kind([&] { store.list_arf_complaints("Ten", "a\0"s); }), StoreError::Kind::Invalid);
  EXPECT_TRUE(store.list_dmarc_summaries("Ten", "x.co").empty());
  EXPECT_TRUE(store.list_arf_complaints("Ten", std::nullopt).empty());
}

}  // namespace
}  // namespace tolvin::store
