// The report parser layer on real archives (libarchive and libzstd on the
// writing side), real MIME (GMime on the reading side) and hostile input.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "report_mail.hpp"
#include "tolvin/reports/report_parser.hpp"

namespace {

using namespace tolvin::reports::parser;
namespace rm = tolvin::test_support::reports;
using Clock = std::chrono::steady_clock;

// Checks the report parsers from the inside out: single values, the JSON and XML readers, the gzip
// and zip layers, and at last whole mails, where an attachment is chosen, unpacked and handed to a
// reader. Inputs are mostly built by the rm helpers and then damaged, nested or enlarged. Refusal
// is expected as a ParseError, and where the reason matters its text is searched too. The tests
// share no state. Those on costly input also measure elapsed time with this helper, on a clock
// that does not jump when the system time is set.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Two details of the text matter to the reader: addresses carry leading zeros, such as 0012, which
// the expected values drop, and the third failure row gives receiving-ip before the host name, so
// members cannot be read by position. The raw string ends at the first closing parenthesis
// followed by a quote, so the text must not contain that pair.
std::string rfc8460_example() {
  // The example of RFC 8460 section 4.9, members as the RFC writes them.
  return R"({
     "organization-name": "Company-X",
     "date-range": {
       "start-datetime": "2016-04-01T00:00:00Z",
       "end-datetime": "2016-04-01T23:59:59Z"
     },
     "contact-info": "sts-reporting@company-x.example",
     "report-id": "5065427c-23d3-47ca-b6e0-946ea0e8c4be",
     "policies": [{
       "policy": {
         "policy-type": "sts",
         "policy-string": ["version: STSv1","mode: testing",
               "mx: *.mail.company-y.example","max_age: 86400"],
         "policy-domain": "company-y.example",
         "mx-host": ["*.mail.company-y.example"]
       },
       "summary": {
         "total-successful-session-count": 5326,
         "total-failure-session-count": 303
       },
       "failure-details": [{
         "result-type": "certificate-expired",
         "sending-mta-ip": "2001:db8:abcd:0012::1",
         "receiving-mx-hostname": "mx1.mail.company-y.example",
         "failed-session-count": 100
       }, {
         "result-type": "starttls-not-supported",
         "sending-mta-ip": "2001:db8:abcd:0013::1",
         "receiving-mx-hostname": "mx2.mail.company-y.example",
         "receiving-ip": "203.0.113.56",
         "failed-session-count": 200,
         "additional-information": "https://reports.company-x.example/report_info?id=5065427c-23d3#StarttlsNotSupported"
       }, {
         "result-type": "validation-failure",
         "sending-mta-ip": "198.51.100.62",
         "receiving-ip": "203.0.113.58",
         "receiving-mx-hostname": "mx-backup.mail.company-y.example",
         "failed-session-count": 3,
         "failure-reason-code": "X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED"
       }]
     }]
   })";
}

TEST(ReportParser, Rfc3339) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
  };
  // Both offset cases name midnight UTC: 02:00 at +02:00 and 22:00 of the day before at -02:00
  // give 1459468800. A fraction is dropped, and the leap second 23:59:60 reads as the second
  // before it, 1483228799. The year 2000 has a 29 February and 1900 has none, being a century not
  // divisible by 400. The value -1 is a valid time, so failure has to be an empty optional and not
  // a negative number.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2016-04-01T00:00:00Z", 1459468800},
      {"2016-04-01T23:59:59Z", 1459555199},
      {"2016-04-01t23:59:59z", 1459555199},
      {"2016-04-01 23:59:59Z", 1459555199},
      {"2016-04-01T02:00:00+02:00", 1459468800},
      {"2016-03-31T22:00:00-02:00", 1459468800},
      {"2016-04-01T00:00:00.999Z", 1459468800},
      {"2016-12-31T23:59:60Z", 1483228799},
      {"1969-12-31T23:59:59Z", -1},
      {"2000-02-29T00:00:00Z", 951782400},
      {"1900-02-29T00:00:00Z", std::nullopt},
      {"2016-04-31T00:00:00Z", std::nullopt},
      {"2016-04-01T24:00:00Z", std::nullopt},
      {"2016-04-01T00:00:00", std::nullopt},
      {"2016-04-01T00:00:00+0200", std::nullopt},
      {"2016-04-01T00:00:00.Z", std::nullopt},
      {"2016-04-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_seconds(c.text), c.secs) << c.text;
}

TEST(ReportParser, IpAddressesInTheirStandardForm) {
  struct Case {
    std::string text;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"2001:db8:abcd:0012::1", "2001:db8:abcd:12::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero field stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longer run is shortened
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // of two equal runs, the first
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::0.10.0.11", "::a:b"},  // the deprecated compatible range is not dotted
      {"::1:0", "::1:0"},
      {"::100", "::100"},
      {"::1", "::1"},
      {"::", "::"},
      {"192.0.2.010", std::nullopt},
      {std::string("192.0.2.1\0x", 11), std::nullopt},
      {"fe80::1%eth0", std::nullopt},
      {"mx.example", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ip_text(c.text), c.out) << c.text;
}

TEST(ReportParser, TlsJsonOfTheRfcExample) {
  TlsReport r = read_tls_json(rfc8460_example());
  EXPECT_EQ(r.organization_name, "Company-X");
  EXPECT_EQ(r.report_id, "5065427c-23d3-47ca-b6e0-946ea0e8c4be");
  EXPECT_EQ(r.start_datetime, 1459468800);
  EXPECT_EQ(r.end_datetime, 1459555199);
  ASSERT_EQ(r.policies.size(), 1u);
  const TlsPolicy& p = r.policies[0];
  EXPECT_EQ(p.policy_type, "sts");
  EXPECT_EQ(p.policy_domain, "company-y.example");
  EXPECT_EQ(p.total_successful_session_count, 5326u);
  // The total is the summary's own member; in this example it agrees with the rows, 100 + 200 + 3
  // = 303.
  EXPECT_EQ(p.total_failure_session_count, 303u);
  ASSERT_EQ(p.failure_details.size(), 3u);
  // The address comes out in its standard form, so 0012 in the document is 12 here.
  EXPECT_EQ(p.failure_details[0].sending_mta_ip, "2001:db8:abcd:12::1");
  // A member the document leaves out is an empty optional, distinct from an empty text.
  EXPECT_EQ(p.failure_details[0].receiving_ip, std::nullopt);
  EXPECT_EQ(p.failure_details[1].receiving_ip, "203.0.113.56");
  EXPECT_EQ(p.failure_details[1].failure_reason_code, std::nullopt);
  EXPECT_EQ(p.failure_details[2].failure_reason_code, "X509_V_ERR_PROXY_PATH_LENGTH_EXCEEDED");
  EXPECT_EQ(p.failure_details[2].failed_session_count, 3u);
}

TEST(ReportParser, TlsJsonThatIsNoReport) {
  // The document must be an object with a text report-id and a date range whose two times can be
  // read. The count 4294967296 is 2 to the power 32, one more than 32 bits hold; it must be
  // refused and not wrap round to 0. The last two cases are not complete JSON at all.
  const std::string cases[] = {
      "[]",
      "{\"report-id\":\"x\"}",
      "{\"report-id\":7,\"date-range\":{\"start-datetime\":\"2016-04-01T00:00:00Z\","
      "\"end-datetime\":\"2016-04-01T00:00:00Z\"}}",
      "{\"report-id\":\"x\",\"date-range\":{\"start-datetime\":\"April\",\"end-datetime\":\"2016-04-01T00:00:00Z\"}}",
      // Counts are unsigned 32-bit.
      rm::tls_json({.policies = {{.domain = "a.example", .success = 4294967296}}}),
      rm::tls_json({.policies = {{.domain = "a.example", .failures = {{.count = 4294967296}}}}}),
      "{\"report-id\":\"x\",",
      "not json",
  };
  for (const std::string& c : cases) EXPECT_THROW(read_tls_json(c), ParseError) << c;
  // The largest count and a report without policies are reports.
  EXPECT_EQ(read_tls_json(rm::tls_json({.policies = {{.domain = "a.example", .success = 4294967295}}}))
                .policies[0]
                .total_successful_session_count,
            4294967295u);
  EXPECT_TRUE(read_tls_json(rm::tls_json({})).policies.empty());
  // An address that does not read as one is left out, not fatal.
  auto r = read_tls_json(rm::tls_json({.policies = {{.domain = "a.example", .failures = {{.sending_mta_ip = "nope"}}}}}));
  EXPECT_EQ(r.policies[0].failure_details[0].sending_mta_ip, std::nullopt);
}

TEST(ReportParser, TlsJsonMembersGivenTwiceUnknownOrNull) {
  const std::string range =
      "\"date-range\":{\"start-datetime\":\"2016-04-01T00:00:00Z\",\"end-datetime\":\"2016-04-01T23:59:59Z\"}";
  // The closing brace of the policy object is left out on purpose: each use adds further members,
  // or none, and then closes it.
  const std::string policy = "{\"policy\":{\"policy-type\":\"sts\",\"policy-domain\":\"a.example\"},"
                             "\"summary\":{\"total-successful-session-count\":1,\"total-failure-session-count\":2}";
  // The last of two values counts, arrays included; what the reader does
  // not know is passed over, even when it holds known names.
  TlsReport r = read_tls_json("{\"report-id\":\"first\",\"report-id\":\"second\"," + range +
                              ",\"contact-info\":{\"report-id\":7,\"policies\":[1,{\"x\":[]}]},"
                              "\"policies\":[" + policy + "}],\"policies\":[" + policy +
                              ",\"failure-details\":[{\"result-type\":\"a\",\"failed-session-count\":1}],"
                              "\"failure-details\":[{\"result-type\":\"b\",\"failed-session-count\":2,"
                              "\"receiving-mx-hostname\":\"m\",\"receiving-mx-hostname\":null,\"mx-host\":{}}]},"
                              + policy + ",\"failure-details\":null}]}");
  EXPECT_EQ(r.report_id, "second");
  ASSERT_EQ(r.policies.size(), 2u);
  ASSERT_EQ(r.policies[0].failure_details.size(), 1u);
  EXPECT_EQ(r.policies[0].failure_details[0].result_type, "b");
  EXPECT_EQ(r.policies[0].failure_details[0].failed_session_count, 2u);
  // The later null wins over the earlier "m" and leaves the member unset.
  EXPECT_EQ(r.policies[0].failure_details[0].receiving_mx_hostname, std::nullopt);
  EXPECT_TRUE(r.policies[1].failure_details.empty());
  // A null list of failure rows is read as an empty one and does not disturb the counts given
  // before it.
  EXPECT_EQ(r.policies[1].total_failure_session_count, 2u);
  EXPECT_EQ(read_tls_json("{\"report-id\":\"x\"," + range + ",\"policies\":null}").policies.size(), 0u);
  EXPECT_EQ(read_tls_json("{\"organization-name\":null,\"report-id\":\"x\"," + range + "}").organization_name,
            std::nullopt);

  // A known member of the wrong shape, or missing, refuses the document.
  const std::string refused[] = {
      "{\"report-id\":\"x\"," + range + ",\"policies\":{}}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[7]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[" + policy + ",\"failure-details\":\"none\"}]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[" + policy + ",\"failure-details\":[null]}]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[" + policy +
          ",\"failure-details\":[{\"result-type\":\"a\",\"failed-session-count\":-1}]}]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[" + policy +
          ",\"failure-details\":[{\"result-type\":\"a\",\"failed-session-count\":1.5}]}]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[" + policy +
          ",\"failure-details\":[{\"failed-session-count\":1}]}]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[{\"summary\":{}}]}",
      "{\"report-id\":\"x\"," + range + ",\"policies\":[" + policy + ",\"policy\":{\"policy-type\":\"sts\"}}]}",
      "{\"report-id\":\"x\",\"date-range\":{\"start-datetime\":\"2016-04-01T00:00:00Z\"}}",
      "{\"report-id\":null," + range + "}",
      "{\"report-id\":[\"x\"]," + range + "}",
      "{\"report-id\":\"x\",\"date-range\":7}",
      "{\"report-id\":\"x\"," + range + "} {}",
      "\"x\"",
  };
  for (const std::string& c : refused) EXPECT_THROW(read_tls_json(c), ParseError) << c;
}

TEST(ReportParser, TlsJsonWithBytesThatAreNotUtf8) {
  // One bad byte in a name or a reason costs the report nothing: it reads as
  // U+FFFD, as DMARC reports do.
  const std::string json = rm::tls_json(
      {.org = "Org \xff Inc.",
       .report_id = "id-\xfe",
       .policies = {{.domain = "a.example", .failures = {{.reason_code = std::string("bad\xfe\xc3"), .count = 3}}}}});
  TlsReport r = read_tls_json(json);
  EXPECT_EQ(r.organization_name, "Org \xEF\xBF\xBD Inc.");
  EXPECT_EQ(r.report_id, "id-\xEF\xBF\xBD");
  ASSERT_EQ(r.policies.size(), 1u);
  ASSERT_EQ(r.policies[0].failure_details.size(), 1u);
  EXPECT_EQ(r.policies[0].failure_details[0].failure_reason_code, "bad\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(r.policies[0].failure_details[0].failed_session_count, 3u);
  // Outside the texts such a byte is still no JSON.
  EXPECT_THROW(read_tls_json("{\xff}"), ParseError);
}

TEST(ReportParser, TlsJsonTimeFollowsTheRows) {
  // All rows in one policy: a reader whose cost grew with the square of the
  // rows would take 64 times as long for 8 times the rows.
  auto document = [](int rows) {
    rm::TlsPolicyBlock block{.domain = "a.example", .failure = static_cast<uint64_t>(rows)};
    // The host name differs in each row, while the address repeats after 250 rows so that its last
    // number stays within a valid address.
    for (int i = 0; i < rows; ++i)
      block.failures.push_back({.sending_mta_ip = "198.51.100." + std::to_string(i % 250),
                                .receiving_mx = "mx" + std::to_string(i) + ".a.example"});
    return rm::tls_json({.policies = {block}});
  };
  auto best_of_two = [](const std::string& json, size_t rows) {
    // Starts above any time the rounds could take. Keeping the smaller of two rounds lessens the
    // effect of a pause that has nothing to do with the reader.
    double best = 1e9;
    for (int round = 0; round < 2; ++round) {
      auto t0 = Clock::now();
      // The row count is checked within the timed stretch, so a reader that was quick because it
      // dropped rows would fail here.
      EXPECT_EQ(read_tls_json(json).policies[0].failure_details.size(), rows);
      best = std::min(best, seconds_since(t0));
    }
    return best;
  };
  const std::string small = document(2'500), large = document(20'000);
  const double t_small = best_of_two(small, 2'500), t_large = best_of_two(large, 20'000);
  // Eight times the rows should take about 8 times as long, and 64 times if the cost grew with the
  // square. The bound of 24 lies between, three times above the linear case to allow for noise.
  EXPECT_LT(t_large, 24 * t_small) << t_small << " s for 2,500 rows, " << t_large << " s for 20,000";
}

TEST(ReportParser, DeepJsonIsRefusedQuickly) {
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  auto t0 = Clock::now();
  try {
    read_tls_json(deep);
    FAIL() << "accepted";
  } catch (const ParseError& e) {
    // An array is no report in any case, so the text is searched to show that the depth ended the
    // reading and not the wrong outer type.
    EXPECT_NE(std::string(e.what()).find("nested deeper"), std::string::npos) << e.what();
  }
  EXPECT_LT(seconds_since(t0), 2.0);
  // As deep as the limit is still read.
  std::string ok = "{\"report-id\":\"x\",\"date-range\":{\"start-datetime\":\"2016-04-01T00:00:00Z\",\"end-datetime\":"
                   "\"2016-04-01T00:00:00Z\"},\"contact-info\":" +
                   std::string(62, '[') + std::string(62, ']') + "}";
  EXPECT_EQ(read_tls_json(ok).report_id, "x");
}

TEST(ReportParser, GunzipReadsConcatenatedMembersAndRefusesEverythingElse) {
  const std::string a = "first member ", b = "second member";
  // Gzip allows several members one after the other, and their contents are joined in order.
  EXPECT_EQ(gunzip(rm::gzip(a) + rm::gzip(b)), a + b);
  EXPECT_THROW(gunzip("plain bytes, not gzip"), ParseError);
  EXPECT_THROW(gunzip(""), ParseError);
  std::string truncated = rm::gzip(std::string(10'000, 'x') + "tail");
  // Half the bytes are gone, so the stream ends before its last member is complete. What could be
  // decompressed up to there must not be returned.
  truncated.resize(truncated.size() / 2);
  EXPECT_THROW(gunzip(truncated), ParseError);
  // A member whose CRC-32 or length at its end does not match what it
  // holds is damaged, also as the second of two.
  const std::string good = rm::gzip(std::string(5'000, 'y'));
  const std::string bad_crc = rm::gzip_with_wrong_crc(std::string(5'000, 'y'));
  std::string bad_length = good;
  // A gzip member ends with its length in four bytes, lowest first. Changing the lowest bit of the
  // last byte makes the stated length 5,000 + 16,777,216 while the data stays whole.
  bad_length[bad_length.size() - 1] ^= 0x01;
  // The third input begins with a good member, which must not be returned alone when the second is
  // damaged.
  for (const std::string& damaged : {bad_crc, bad_length, good + bad_crc}) {
    try {
      gunzip(damaged);
      FAIL() << "a damaged gzip was read";
    } catch (const ParseError& e) {
      // zlib reports "incorrect data check" or "incorrect length check" for a bad trailer, so this
      // word shows that the trailer was compared and the input did not fail for some other reason.
      EXPECT_NE(std::string(e.what()).find("incorrect"), std::string::npos) << e.what();
    }
  }
  // Bytes after the last member that begin no member are passed over.
  EXPECT_EQ(gunzip(good + std::string(16, '\0')), std::string(5'000, 'y'));
  try {
    // One layer is opened and no more. The content of the outer gzip is a gzip again, and this is
    // an error instead of a result the caller might take for a document.
    gunzip(rm::gzip(rm::gzip("inner")));
    FAIL() << "a gzip inside a gzip was opened";
  } catch (const ParseError& e) {
    EXPECT_NE(std::string(e.what()).find("nested"), std::string::npos) << e.what();
  }
}

TEST(ReportParser, GzipBombStopsAtTheLimit) {
  // 100 members of 10 MiB of zeros each: 1,000 MiB once decompressed.
  const std::string member = rm::gzip(std::string(10u << 20, '\0'));
  std::string bomb;
  for (int i = 0; i < 100; ++i) bomb += member;
  // The compressed input stays under 2 MiB, so a refusal comes from the growth during
  // decompression and not from the size of the input.
  ASSERT_LT(bomb.size(), 2u << 20);
  auto t0 = Clock::now();
  try {
    gunzip(bomb);
    FAIL() << "the bomb was decompressed";
  } catch (const ParseError& e) {
    EXPECT_NE(std::string(e.what()).find("limit"), std::string::npos) << e.what();
  }
  // Together with the word "limit" above, the time shows that decompression stops on the way and
  // does not run through all 1,000 MiB first.
  EXPECT_LT(seconds_since(t0), 10.0);
  // Exactly at the limit is still read.
  Limits small{.max_document = 1000};
  // The limit is inclusive: 1,000 bytes pass and 1,001 do not.
  EXPECT_EQ(gunzip(rm::gzip(std::string(1000, 'a')), small).size(), 1000u);
  EXPECT_THROW(gunzip(rm::gzip(std::string(1001, 'a')), small), ParseError);
}

TEST(ReportParser, ZipMembersInOrderWithTheirOwnCompression) {
  const std::string zip = rm::zip({{"a.xml", "first"}, {"b.xml", "second"}, {"c.xml", std::string(5000, 'c')}});
  std::vector<std::pair<std::string, std::string>> seen;
  // The callback's result steers the walk: false asks for the next member, true ends it.
  // Collecting with false therefore sees the three members in archive order.
  each_zip_member(zip, kLimits, [&](std::string_view name, std::string content) {
    seen.emplace_back(std::string(name), content);
    return false;
  });
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(std::string("a.xml"), std::string("first")));
  EXPECT_EQ(seen[2].second, std::string(5000, 'c'));
  // Stopping early reads no further member.
  size_t calls = 0;
  // Returns true on the first call, so a count above 1 would mean the walk went on after being
  // told to stop.
  each_zip_member(zip, kLimits, [&](std::string_view, std::string) { return ++calls == 1; });
  EXPECT_EQ(calls, 1u);
  // Stored and zstd members.
  each_zip_member(rm::zip({{"s.xml", "stored"}}, false), kLimits, [&](std::string_view, std::string c) {
    EXPECT_EQ(c, "stored");
    return true;
  });
  std::string zstd_seen;
  each_zip_member(rm::zstd_zip("z.json", "zstd member"), kLimits, [&](std::string_view, std::string c) {
    zstd_seen = c;
    return true;
  });
  EXPECT_EQ(zstd_seen, "zstd member");
  // An archive cut before its central directory, or missing only its end
  // record, does not open, although its local entries are whole.
  const std::string whole = rm::zip({{"a.xml", "first"}});
  for (const std::string& cut : {rm::zip_without_end({{"a.xml", "first"}}), whole.substr(0, whole.find("PK\x01\x02"))})
    EXPECT_THROW(each_zip_member(cut, kLimits, [](std::string_view, std::string) { return false; }), ParseError);
  // A stored member with one byte changed fails its CRC-32.
  std::string flipped = rm::zip({{"a.xml", "first member"}}, false);
  // The archive is made without compression, so the text stands in it literally and can be found.
  // Changing one bit turns "f" into "F"; the length stays right and only the checksum can tell.
  flipped[flipped.find("first member")] ^= 0x20;
  EXPECT_THROW(each_zip_member(flipped, kLimits, [](std::string_view, std::string) { return false; }), ParseError);
  // The first two letters match those of a zip, but no archive follows them.
  EXPECT_THROW(each_zip_member("PK not really", kLimits, [](std::string_view, std::string) { return false; }),
               ParseError);
  // A zip wrapped in gzip is not unwrapped on the way. The zip layer accepts a zip and nothing
  // else.
  EXPECT_THROW(each_zip_member(rm::gzip(zip), kLimits, [](std::string_view, std::string) { return false; }),
               ParseError);
}

TEST(ReportParser, ZipLimitsOnEntriesAndOnBytesAcrossMembers) {
  std::vector<rm::Member> many;
  // The members hold one byte each, so the entry count is what passes a limit here and not the
  // amount of data.
  for (int i = 0; i < 10'000; ++i) many.push_back({"m" + std::to_string(i) + ".xml", "x"});
  const std::string zip = rm::zip(many);
  auto t0 = Clock::now();
  size_t members = 0;
  EXPECT_THROW(each_zip_member(zip, kLimits,
                               [&](std::string_view, std::string) {
                                 ++members;
                                 return false;
                               }),
               ParseError);
  // Counted before any entry is read.
  EXPECT_EQ(members, 0u);
  EXPECT_LT(seconds_since(t0), 5.0);
  // As many entries as the limit are read.
  many.resize(kLimits.max_members);
  members = 0;
  each_zip_member(rm::zip(many), kLimits, [&](std::string_view, std::string) {
    ++members;
    return false;
  });
  EXPECT_EQ(members, kLimits.max_members);
  // Two members of 600 bytes pass one by one but not together under 1,000.
  Limits small{.max_document = 1000};
  // The sizes add up to 1,200 bytes. A limit applied to each member alone would let an archive of
  // many small members grow without bound.
  EXPECT_THROW(each_zip_member(rm::zip({{"a", std::string(600, 'a')}, {"b", std::string(600, 'b')}}), small,
                               [](std::string_view, std::string) { return false; }),
               ParseError);
}

// The rows differ where the reader has a choice to make: an IPv6 address in capitals, no address
// at all, and a mixed-case header domain. Fields not set here come from the defaults of
// rm::dmarc_xml, and DmarcXml below expects those values, so changing the defaults means changing
// that test.
std::string dmarc_sample() {
  return rm::dmarc_xml({.rows = {{.source_ip = "2001:DB8::1", .count = 3, .dkim = "fail", .spf = "pass"},
                                 {.source_ip = std::nullopt, .count = 2, .disposition = "quarantine", .dkim = "fail",
                                  .spf = "fail", .header_from = "Acme.Example"}}});
}

TEST(ReportParser, DmarcXml) {
  DmarcReport r = read_dmarc_xml(dmarc_sample());
  EXPECT_EQ(r.org_name, "google.com");
  EXPECT_EQ(r.report_id, "12345678901234567890");
  EXPECT_EQ(r.begin, 1711929600u);
  EXPECT_EQ(r.end, 1712015999u);
  EXPECT_EQ(r.domain, "acme.example");
  EXPECT_EQ(r.p, PolicyP::Reject);
  ASSERT_EQ(r.records.size(), 2u);
  // Addresses in DMARC rows are put into the same standard form as those in TLS reports.
  EXPECT_EQ(r.records[0].source_ip, "2001:db8::1");
  EXPECT_EQ(r.records[0].count, 3u);
  EXPECT_EQ(r.records[0].dkim, Verdict::Fail);
  EXPECT_EQ(r.records[0].spf, Verdict::Pass);
  EXPECT_EQ(r.records[1].source_ip, std::nullopt);
  EXPECT_EQ(r.records[1].disposition, Disposition::Quarantine);
  // The header domain keeps its capitals; the reader does not fold it.
  EXPECT_EQ(r.records[1].header_from, "Acme.Example");

  // The version-2 schema with its namespace and prefixes reads the same.
  const std::string v2 =
      "<?xml version=\"1.0\"?><d:feedback xmlns:d=\"urn:ietf:params:xml:ns:dmarc-2.0\"><d:version>1.0</d:version>"
      "<d:report_metadata><d:org_name>o</d:org_name><d:report_id>id</d:report_id><d:date_range><d:begin>1</d:begin>"
      "<d:end>2</d:end></d:date_range></d:report_metadata><d:policy_published><d:domain>x.example</d:domain>"
      "<d:p>Quarantine</d:p></d:policy_published><d:record><d:row><d:source_ip>198.51.100.7</d:source_ip>"
      "<d:count>9</d:count><d:policy_evaluated><d:disposition>none</d:disposition><d:dkim>pass</d:dkim>"
      "</d:policy_evaluated></d:row><d:identifiers><d:header_from>x.example</d:header_from></d:identifiers>"
      "</d:record></d:feedback>";
  DmarcReport r2 = read_dmarc_xml(v2);
  // Report id and organisation keep the blanks around them, the domain does
  // not; bytes that are not UTF-8 become U+FFFD.
  DmarcReport padded = read_dmarc_xml(rm::dmarc_xml(
      {.org = "\n   Provider \xff Org\n", .report_id = " id-1 ", .domain = "\n  acme.example\n", .rows = {{.header_from = "a\xfe"}}}));
  EXPECT_EQ(padded.org_name, "\n   Provider \xEF\xBF\xBD Org\n");
  EXPECT_EQ(padded.report_id, " id-1 ");
  EXPECT_EQ(padded.domain, "acme.example");
  ASSERT_EQ(padded.records.size(), 1u);
  EXPECT_EQ(padded.records[0].header_from, "a\xEF\xBF\xBD");
  EXPECT_EQ(r2.p, PolicyP::Quarantine);
  ASSERT_EQ(r2.records.size(), 1u);
  EXPECT_EQ(r2.records[0].spf, Verdict::Unspecified);
  EXPECT_EQ(r2.records[0].dkim, Verdict::Pass);
}

TEST(ReportParser, DmarcXmlThatIsNoReport) {
  std::string no_meta = dmarc_sample();
  // The numbers 17 and 18 are the lengths of the opening and closing tags. Both tags are renamed
  // alike, so the XML stays well formed and the missing block is the reason for the refusal. The
  // policy block below is treated the same way with 18 and 19.
  no_meta.replace(no_meta.find("<report_metadata>"), 17, "<report_metadatx>");
  no_meta.replace(no_meta.find("</report_metadata>"), 18, "</report_metadatx>");
  std::string no_policy = dmarc_sample();
  no_policy.replace(no_policy.find("<policy_published>"), 18, "<policy_publishex>");
  no_policy.replace(no_policy.find("</policy_published>"), 19, "</policy_publishex>");
  // The third case is sound XML with another root element, the fourth ends inside its elements,
  // and the fifth carries a row count of 2 to the power 32, one more than a 32-bit count holds.
  const std::string cases[] = {
      no_meta,
      no_policy,
      "<other/>",
      "<feedback><report_metadata>",
      rm::dmarc_xml({.rows = {{.count = 4294967296}}}),
      "not xml at all",
  };
  for (const std::string& c : cases) EXPECT_THROW(read_dmarc_xml(c), ParseError) << c;
}

TEST(ReportParser, XmlWithADocumentTypeOrDeepNestingIsRefused) {
  std::string laughs = "<!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
  // Each entity holds the one before it ten times, so lol1 stands for 10 copies of "lol" and lol9
  // for a thousand million, about 3 GB of text from a few hundred bytes.
  for (int i = 2; i <= 9; ++i)
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&lol" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  laughs += "]>";
  rm::DmarcDoc doc{.org = "&lol9;", .rows = {{}}};
  doc.prolog = laughs;
  std::string xml = rm::dmarc_xml(doc);
  // The helper escapes the ampersand of the organisation name, so the reference would be plain
  // text. Putting back the raw form, in place of 10 characters, makes it a real use of the entity.
  xml.replace(xml.find("&amp;lol9;"), 10, "&lol9;");
  auto t0 = Clock::now();
  try {
    read_dmarc_xml(xml);
    FAIL() << "a document type declaration was accepted";
  } catch (const ParseError& e) {
    // The declaration itself has to be the reason given. An error about expansion would mean that
    // the parser had begun to work on the entities.
    EXPECT_NE(std::string(e.what()).find("document type"), std::string::npos) << e.what();
  }
  EXPECT_LT(seconds_since(t0), 1.0);

  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<a>";
  for (int i = 0; i < 100'000; ++i) deep += "</a>";
  t0 = Clock::now();
  // The elements are balanced, so the text is well formed and would fail as a report for its root
  // element anyway. The time bound below is what shows that 100,000 levels cost little.
  EXPECT_THROW(read_dmarc_xml(deep), ParseError);
  EXPECT_LT(seconds_since(t0), 5.0);
}

TEST(ReportParser, TlsAttachmentsAreChosenByTypeThenByFileName) {
  const std::string json = rm::tls_json({.report_id = "r-json", .policies = {{.domain = "a.example"}}});
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> id;  // nullopt: no report
  };
  // Types are compared without regard to case, and the file name decides only when the type is the
  // general octet-stream. A .json name under text/plain is therefore not enough. JSON without any
  // mail header around it is no report either.
  const Case cases[] = {
      {"tlsrpt+gzip", rm::message({{"application/tlsrpt+gzip", "r.json.gz", rm::gzip(json)}}), "r-json"},
      {"tlsrpt+json", rm::message({{"application/tlsrpt+json", std::nullopt, json}}), "r-json"},
      {"tlsrpt+zip", rm::message({{"application/tlsrpt+zip", std::nullopt, rm::zip({{"r.json", json}})}}), "r-json"},
      {"TLSRPT+GZIP", rm::message({{"Application/TLSRPT+GZIP", std::nullopt, rm::gzip(json)}}), "r-json"},
      {".json as octet-stream", rm::message({{"application/octet-stream", "report.JSON", json}}), "r-json"},
      {".gz as octet-stream", rm::message({{"application/octet-stream", "report.json.gz", rm::gzip(json)}}), "r-json"},
      {"whole body", rm::single_part({"application/tlsrpt+gzip", "r.gz", rm::gzip(json)}), "r-json"},
      {"json under text/plain", rm::message({{"text/plain", "report.json", json, false}}), std::nullopt},
      {"json as the text body", rm::message({{"text/plain", std::nullopt, json, false}}), std::nullopt},
      {"bare json", json, std::nullopt},
      {"no attachment", rm::message({}), std::nullopt},
      // The first part that is a report wins; parts before it that are no
      // report are passed over.
      {"second part", rm::message({{"application/tlsrpt+json", std::nullopt, "{}"},
                                   {"application/tlsrpt+json", std::nullopt, json}}),
       "r-json"},
      // A gzip that does not open ends the search.
      {"broken gzip first", rm::message({{"application/tlsrpt+gzip", std::nullopt, "nope"},
                                         {"application/tlsrpt+json", std::nullopt, json}}),
       std::nullopt},
      // Zip members are documents, never archives.
      {"zip in a zip", rm::message({{"application/tlsrpt+zip", std::nullopt,
                                     rm::zip({{"inner.zip", rm::zip({{"r.json", json}})}})}}),
       std::nullopt},
      {"gzip in a zip", rm::message({{"application/tlsrpt+zip", std::nullopt, rm::zip({{"r.json.gz", rm::gzip(json)}})}}),
       std::nullopt},
      // A damaged archive is unreadable, however whole its report looks.
      {"gzip with a wrong CRC-32", rm::message({{"application/tlsrpt+gzip", std::nullopt, rm::gzip_with_wrong_crc(json)}}),
       std::nullopt},
      {"zip without its end record", rm::message({{"application/tlsrpt+zip", std::nullopt, rm::zip_without_end({{"r.json", json}})}}),
       std::nullopt},
  };
  for (const Case& c : cases) {
    // Stays empty when the parser throws, so a refused mail compares equal to an expected nullopt.
    // An exception of another type is not caught and fails the test.
    std::optional<std::string> id;
    try {
      id = parse_tls_message(c.message).report_id;
    } catch (const ParseError&) {
    }
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(ReportParser, DmarcAttachmentsAreChosenByTypeThenByFileName) {
  const std::string xml = rm::dmarc_xml({.report_id = "d-1", .rows = {{}}});
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> id;
  };
  // Unlike the TLS cases, text/plain with an .xml name is accepted here, while the same text
  // without a name is not. Inside a zip a member that is no report is passed over and the next one
  // is tried, but an archive that does not open ends the search, even with a good report in the
  // following part.
  const Case cases[] = {
      {".zip", rm::message({{"application/zip", "google.com!acme.example!1!2.zip", rm::zip({{"r.xml", xml}})}}), "d-1"},
      {".xml.gz", rm::message({{"application/gzip", "acme.example!1!2.xml.gz", rm::gzip(xml)}}), "d-1"},
      {"x-gzip by name", rm::message({{"application/x-gzip", "r.xml.gz", rm::gzip(xml)}}), "d-1"},
      {"zstd zip member", rm::message({{"application/zip", "r.zip", rm::zstd_zip("r.xml", xml)}}), "d-1"},
      {"text/xml", rm::message({{"text/xml", std::nullopt, xml, false}}), "d-1"},
      {"text with xml name", rm::message({{"text/plain", "r.xml", xml, false}}), "d-1"},
      {"application/xml", rm::message({{"application/xml", std::nullopt, xml}}), "d-1"},
      {"octet-stream .xml", rm::message({{"application/octet-stream", "r.XML", xml}}), "d-1"},
      {"whole body zip", rm::single_part({"application/zip", "r.zip", rm::zip({{"r.xml", xml}})}), "d-1"},
      {"plain text body", rm::message({{"text/plain", std::nullopt, xml, false}}), std::nullopt},
      {"bare xml", xml, std::nullopt},
      {"zip in a zip", rm::message({{"application/zip", "r.zip", rm::zip({{"i.zip", rm::zip({{"r.xml", xml}})}})}}),
       std::nullopt},
      {"broken zip first", rm::message({{"application/zip", "a.zip", "PK broken"}, {"application/xml", std::nullopt, xml}}),
       std::nullopt},
      {"second member", rm::message({{"application/zip", "r.zip", rm::zip({{"a.txt", "hello"}, {"r.xml", xml}})}}),
       "d-1"},
      {"gzip with a wrong CRC-32", rm::message({{"application/gzip", "r.xml.gz", rm::gzip_with_wrong_crc(xml)}}), std::nullopt},
      {"zip without its end record", rm::message({{"application/zip", "r.zip", rm::zip_without_end({{"r.xml", xml}})}}), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::string> id;
    try {
      id = parse_dmarc_message(c.message).report_id;
    } catch (const ParseError&) {
    }
    EXPECT_EQ(id, c.id) << c.name;
  }
}

TEST(ReportParser, MimeLimitsCountEveryPlaceAHeaderBlockMayStand) {
  // These two lines count towards the limit, so the first case adds 9,998 to reach exactly 10,000.
  const std::string top = "From: a@b.example\r\nMIME-Version: 1.0\r\n";
  auto fields = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-H: v\r\n";
    return s;
  };
  // Adds one more header line for the content type, then a preamble, and after the parts the
  // closing boundary, which is itself a line beginning with "--".
  auto multipart = [&](const std::string& subtype, const std::string& parts) {
    return top + "Content-Type: multipart/" + subtype + "; boundary=\"b\"\r\n\r\npreamble\r\n" + parts + "--b--\r\n";
  };
  std::string base64;
  // The 20,000 lines exceed the number of header lines allowed, so the file name case below would
  // be refused if an attachment's body were counted as header.
  for (int i = 0; i < 20'000; ++i) base64 += std::string(76, 'Q') + "\r\n";
  auto parts = [](int n) {
    std::string s;
    // Each part has an empty header and one line of text, so n parts add n boundary lines and no
    // header fields.
    for (int i = 0; i < n; ++i) s += "--b\r\n\r\nx\r\n";
    return s;
  };
  const std::string lines = "more than 10000 lines of header fields";
  struct Case {
    std::string name;
    std::string message;
    std::optional<std::string> refused;
  };
  // What follows a blank line counts only where another header can stand. A message/rfc822 or
  // message/global part has one in its body, and so has an untyped part of a digest, whose default
  // type is message/rfc822. An untyped part of multipart/mixed is plain text, and
  // message/feedback-report holds fields but no mail. For boundaries, 9,999 parts and the closing
  // line make the 10,000 still allowed.
  const Case cases[] = {
      {"10,000 lines of the message's own header", top + fields(9'998) + "\r\nbody\r\n", std::nullopt},
      {"one line more", top + fields(9'999) + "\r\nbody\r\n", lines},
      {"in a part", multipart("mixed", "--b\r\n" + fields(10'000) + "\r\nx\r\n"), lines},
      {"in a message a part carries",
       multipart("mixed", "--b\r\nContent-Type: message/rfc822\r\n\r\n" + fields(10'000) + "\r\nbody\r\n"), lines},
      {"in a message, its type folded and commented",
       multipart("mixed", "--b\r\nContent-Type:\r\n \"Message/RFC822\" (the original)\r\n\r\n" + fields(10'000) +
                              "\r\nbody\r\n"),
       lines},
      {"in a message the whole message carries",
       top + "Content-Type: message/global\r\n\r\n" + fields(10'000) + "\r\nbody\r\n", lines},
      {"in a digest's untyped part", multipart("digest", "--b\r\n\r\n" + fields(10'000) + "\r\nbody\r\n"), lines},
      {"an untyped part outside a digest", multipart("mixed", "--b\r\n\r\n" + fields(10'000) + "\r\nbody\r\n"),
       std::nullopt},
      {"fields in a feedback report's body",
       multipart("report", "--b\r\nContent-Type: message/feedback-report\r\n\r\n" + fields(20'000) + "\r\n"),
       std::nullopt},
      {"lines like fields in a text body",
       multipart("mixed", "--b\r\nContent-Type: text/plain\r\n\r\n" + fields(50'000) + "\r\n"), std::nullopt},
      {"words of the types in a file name",
       multipart("mixed",
                 "--b\r\nContent-Type: application/gzip; name=\"rfc822!news.example!global!digest.xml.gz\"\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                     base64),
       std::nullopt},
      {"one field over a mebibyte", top + "X-Long: " + std::string(1 << 20, 'v') + "\r\n\r\nbody\r\n",
       "more than 1048576 bytes of header fields"},
      // With the closing boundary.
      {"10,000 boundary lines", multipart("mixed", parts(9'999)), std::nullopt},
      {"one more", multipart("mixed", parts(10'000)),
       "more than 10000 lines that begin with \"--\", as MIME part boundaries do"},
  };
  for (const Case& c : cases) EXPECT_EQ(beyond_mime_limits(c.message), c.refused) << c.name;

  // The readers refuse such mail with the reason, before the MIME parser
  // reads it, and read a report within the limits.
  const std::string report = rm::dmarc_xml({.rows = {{}}});
  std::string near = rm::message({{"application/xml", std::nullopt, report}});
  // Inserted before the Subject field, the lines fall inside the mail's own header. With the few
  // fields already there, the total stays under 10,000.
  near.insert(near.find("Subject:"), fields(9'000));
  EXPECT_EQ(parse_dmarc_message(near).records.size(), 1u);
  std::string past = near;
  // 9,000 and 1,000 make 10,000 added lines, and the mail's own fields take the total past the
  // limit.
  past.insert(past.find("Subject:"), fields(1'000));
  try {
    parse_dmarc_message(past);
    FAIL() << "read";
  } catch (const ParseError& e) {
    // The reader puts "mime: " before the reason that beyond_mime_limits gives and changes nothing
    // else in it.
    EXPECT_STREQ(e.what(), ("mime: " + lines).c_str());
  }
  EXPECT_THROW(parse_tls_message(past), ParseError);
}

TEST(ReportParser, HostileMimeEndsQuickly) {
  // Multiparts nested 5,000 deep around a real report.
  const std::string json = rm::tls_json({.policies = {{.domain = "a.example"}}});
  std::string inner = "Content-Type: application/tlsrpt+json\r\n\r\n" + json + "\r\n";
  std::string head, tail;
  // Counting down makes b4999 the outermost boundary and b0 the innermost. The tail below counts
  // up and so closes the innermost first. The 5,000 opening and 5,000 closing lines make 10,000
  // boundary lines, the most the MIME limits allow, so a deeper nesting would be refused there and
  // never reach the MIME parser.
  for (int i = 4999; i >= 0; --i) {
    const std::string b = "b" + std::to_string(i);
    head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
  }
  for (int i = 0; i < 5000; ++i) tail += "\r\n--b" + std::to_string(i) + "--\r\n";
  const std::string msg = "From: x@y.example\r\nSubject: deep\r\nMIME-Version: 1.0\r\n" + head + inner + tail;
  auto t0 = Clock::now();
  // Both outcomes are accepted, a report or a ParseError. What counts is that the call ends, in
  // time and without exhausting the stack.
  try {
    parse_tls_message(msg);
  } catch (const ParseError&) {
  }
  EXPECT_LT(seconds_since(t0), 10.0);
  // A part over the limit is no report, and stops the search.
  Limits small{.max_document = 4096};
  // Blanks after the document are valid JSON, so the 8,000 added bytes change only the size. The
  // limit of 4,096 thus applies to a plain attachment as well as to decompressed data.
  EXPECT_THROW(parse_tls_message(rm::message({{"application/tlsrpt+json", std::nullopt, json + std::string(8000, ' ')}}),
                                 small),
               ParseError);
}

}  // namespace
