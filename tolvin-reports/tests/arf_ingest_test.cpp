// The complaint record, the attribution walk and the complaint trend.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvin/reports/arf_ingest.hpp"
#include "tolvin/reports/trend.hpp"
#include "tolvin/store/blob.hpp"

namespace {

using namespace tolvin;
using namespace tolvin::reports::arf_ingest;
using reports::arf::ArfReport;
using store::ArfComplaint;

// Midnight UTC on 2024-04-01, so adding 3600 stays on that day and adding 86400 gives the next
// one.
constexpr uint64_t kApr1 = 1711929600;

// Sets a reported domain because to_record returns nothing for a report that has no domain to file
// under.
ArfReport report_with(std::optional<std::string> message_id) {
  ArfReport r;
  r.feedback_type = "abuse";
  r.reported_domains = {"acme.example"};
  r.message_id = std::move(message_id);
  return r;
}

TEST(ArfRecord, ReportIds) {
  const std::string raw = "the raw bytes of a report";
  // The fallback id is "sha:" plus the first 32 hex digits of the blob id of the raw bytes: 4 + 32
  // = 36 characters.
  const std::string sha = "sha:" + store::BlobId::for_bytes(raw).hex().substr(0, 32);
  ASSERT_EQ(sha.size(), 36u);
  struct Case {
    std::optional<std::string> message_id;
    std::string id;
  };
  // Blanks and angle brackets around a message id are stripped, even doubled ones. What is empty
  // after that, missing, or holds a NUL falls back to the hash. The last case passes its length of
  // 7 because the constructor would otherwise stop at the NUL.
  const Case cases[] = {
      {"  <abc.123@fbl.example>  ", "mid:abc.123@fbl.example"},
      {"abc@x", "mid:abc@x"},
      {"<<a@b>>", "mid:a@b"},
      {" < > ", sha},
      {"<>", sha},
      {std::nullopt, sha},
      {std::string("<a\0b@x>", 7), sha},
  };
  for (const Case& c : cases) {
    auto rec = to_record(report_with(c.message_id), raw, std::nullopt);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->report_id, c.id);
  }
  // One more byte in the raw report must give another id; otherwise two different reports without
  // a message id would share one.
  EXPECT_NE(to_record(report_with(std::nullopt), raw + "x", std::nullopt)->report_id, sha);
}

TEST(ArfRecord, FieldsFromTheReport) {
  ArfReport r = report_with("<m@x>");
  r.reporting_mta = "mta.provider.example";
  r.message_date = 1000;
  r.incidents = 4;
  r.source_ip = "192.0.2.9";
  r.envelope.original_mail_from = "ann+tag@acme.example";
  // The attribution is handed in as a pair of account and source, and to_record copies both into
  // the record. The account here differs from the envelope sender (no "+tag"), which shows that
  // the two fields are kept apart.
  auto rec = to_record(r, "raw", std::make_pair(std::string("ann@acme.example"), reports::arf::kOriginalMailFrom));
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, (ArfComplaint{"mid:m@x", "acme.example", "abuse", "mta.provider.example", 1000, true, 4, "192.0.2.9",
                                "ann+tag@acme.example", "ann@acme.example", "original-mail-from"}));
  // The reporting MTA and the message date are still set from above, so this shows the precedence:
  // the user agent beats the MTA as reporter, and the arrival date 2000 beats the message date
  // 1000.
  r.user_agent = "UA/1";
  r.arrival_date = 2000;
  rec = to_record(r, "raw", std::nullopt);
  EXPECT_EQ(rec->reporter, "UA/1");
  EXPECT_EQ(rec->arrival, 2000u);
  EXPECT_EQ(rec->account, std::nullopt);
  EXPECT_EQ(rec->attributed_by, std::nullopt);
  // With neither date the arrival is 0, and only the dated flag tells that apart from a real time
  // of 0.
  ArfReport bare = report_with(std::nullopt);
  rec = to_record(bare, "raw", std::nullopt);
  EXPECT_EQ(rec->reporter, "unknown");
  EXPECT_EQ(rec->arrival, 0u);
  EXPECT_FALSE(rec->dated);
  // Neither a reported domain nor a sender address is left to derive one from, so there is no
  // record at all.
  bare.reported_domains.clear();
  EXPECT_EQ(to_record(bare, "raw", std::nullopt), std::nullopt);
}

TEST(ArfRecord, AttributionTakesTheFirstCandidateFound) {
  std::vector<reports::arf::Candidate> candidates = {{"a@x.example", reports::arf::kOriginalMailFrom},
                                                      {"b@x.example", reports::arf::kHeaderFrom},
                                                      {"c@x.example", reports::arf::kReturnPath}};
  std::vector<std::string> asked;
  // The lookup would also accept the third address. That asked holds only the first two proves
  // that the walk stops at the first hit and does not go on to weaker sources.
  auto found = attribute(candidates, [&](const std::string& a) -> std::optional<std::string> {
    asked.push_back(a);
    if (a == "b@x.example" || a == "c@x.example") return "owner-of-" + a;
    return std::nullopt;
  });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first, "owner-of-b@x.example");
  EXPECT_STREQ(found->second, "header-from");
  EXPECT_EQ(asked, (std::vector<std::string>{"a@x.example", "b@x.example"}));
  // This lookup accepts every address, so the empty result can come only from the empty candidate
  // list.
  EXPECT_EQ(attribute(std::vector<reports::arf::Candidate>{}, [](const std::string&) { return std::optional<std::string>("x"); }),
            std::nullopt);
}

// Maps a missing arrival to 0 with dated unset, the same pairing that to_record gives an undated
// report.
ArfComplaint complaint(std::string domain, std::string reporter, std::optional<uint64_t> arrival, uint64_t incidents,
                       std::optional<std::string> account, std::optional<std::string> by) {
  return ArfComplaint{"mid:x",  std::move(domain), "abuse",     std::move(reporter), arrival.value_or(0),
                      arrival.has_value(), incidents, std::nullopt, std::nullopt, std::move(account), std::move(by)};
}

// The closing notice of the trend output, shared by the expectations below; it appears only when
// there are complaints to show.
const std::string kReadThis =
    "READ THIS BEFORE ACTING: a complaint is a CLAIM. `abuse@` is a published address anybody can mail, and an "
    "attribution rests on what the report says. Rows attributed by `original-mail-from` rest on a value our own MTA "
    "wrote; rows attributed by `header-from` or `return-path` rest on a header out of a message somebody forwarded to "
    "us. Nothing here suspends anything.\n";

TEST(ArfTrend, TablesSentencesAndOrder) {
  const std::vector<ArfComplaint> records = {
      complaint("b.example", "Microsoft JMRP", std::nullopt, 2, std::nullopt, std::nullopt),
      complaint("a.example", "Yahoo! Mail AntiSpam Feedback Loop", kApr1, 5, "ann@acme.example", "original-mail-from"),
      complaint("a.example", "Microsoft JMRP", kApr1 + 3600, 1, "bob@beta.example", "header-from"),
      complaint("b.example", "unknown", kApr1 + 86400, 3, "bob@beta.example", "return-path"),
  };
  // Figures are sums of incidents, not counts of reports: 2 + 5 + 1 + 3 = 11, with 5 + 1 = 6 on
  // April 1. Days and reporters run in byte order, which puts "unknown" after "Yahoo!". Accounts
  // run from the largest sum down: 5, then 1 + 3 = 4, then 2. The number after the "x" counts
  // reports per source, so bob's 4 complaints show as two sources with x1 each.
  EXPECT_EQ(tolvin::reports::trend::arf(records, std::nullopt).out,
            "4 complaint report(s) for all domains, 11 complaint(s) in total\n\nday            complaints\n2024-04-01   "
            "           6\n2024-04-02              3\nundated                 2   (the report gave no date)\n\nreporter "
            "                            complaints\nMicrosoft JMRP                                3\nYahoo! Mail "
            "AntiSpam Feedback Loop            5\nunknown                                       3\n\nsending account    "
            "                        complaints  attributed by\nann@acme.example                                    5  "
            "original-mail-fromx1\nbob@beta.example                                    4  header-fromx1, "
            "return-pathx1\n(unattributed)                                      2  -x1\n\n2 of 11 complaint(s) could "
            "not be attributed to an account. The report named no sender we host \xE2\x80\x94 usually a forwarder, a "
            "report about mail we did not send, or a reporter that redacts the sender.\n" +
                kReadThis);
  // All undated; equal sums in byte order, "(unattributed)" first.
  const std::vector<ArfComplaint> undated = {
      complaint("b.example", "r", std::nullopt, 2, "zed@x.example", "original-mail-from"),
      complaint("b.example", "r", std::nullopt, 2, std::nullopt, std::nullopt),
  };
  // Without a dated record the day table loses its heading, and the undated line follows the first
  // sentence directly.
  EXPECT_EQ(tolvin::reports::trend::arf(undated, "b.example").out,
            "2 complaint report(s) for b.example, 4 complaint(s) in total\nundated                 4   (the report gave "
            "no date)\n\nreporter                             complaints\nr                                             "
            "4\n\nsending account                            complaints  attributed by\n(unattributed)                 "
            "                     2  -x1\nzed@x.example                                       2  "
            "original-mail-fromx1\n\n2 of 4 complaint(s) could not be attributed to an account. The report named no "
            "sender we host \xE2\x80\x94 usually a forwarder, a report about mail we did not send, or a reporter that "
            "redacts the sender.\n" +
                kReadThis);
  // Everything attributed: no unattributed sentence, one blank line.
  auto t = tolvin::reports::trend::arf({records[1]}, "a.example").out;
  // The search text spans the end of the account table and the start of the notice, so a sentence
  // or an extra blank line between them would make it fail.
  EXPECT_NE(t.find("original-mail-fromx1\n\n" + kReadThis), std::string::npos) << t;
}

// An empty store gets an explanation of its own in place of the tables, and the closing notice is
// left out.
TEST(ArfTrend, NothingStored) {
  EXPECT_EQ(tolvin::reports::trend::arf({}, std::nullopt).out,
            "no stored complaints for all domains\n\nThat is good news rather than missing data \xE2\x80\x94 providers "
            "send a report only\nwhen a recipient presses \"this is spam\". If it stays empty while real mail\nis "
            "flowing, check the feedback loops are still enrolled and that reports\nare reaching the abuse mailbox at "
            "all.\n");
}

}  // namespace
