// Reading the Date header field of stored messages: the worked table, the
// mended rows, and real-looking dates against Python's email parser.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"
#include "tolvin/backfill/date_header.hpp"
#include "tolvin/core/text.hpp"

namespace {

using tolvin::backfill::date::civil_to_day;
using tolvin::backfill::date::date_header_secs;

struct Case {
  const char* name;
  std::string message;
  // No value means that the message has no date that can be read.
  std::optional<int64_t> secs;
};

// Ends the header with a blank line and adds a short body, so the cases need to list header lines
// only.
std::string crlf(const std::vector<std::string>& headers) {
  std::string out;
  for (const auto& h : headers) out += h + "\r\n";
  return out + "\r\nbody\r\n";
}

// The offset is subtracted from the local time: 08:12:31 -0800 is 16:12:31 UTC, or 784915951.
// Second 60 runs into the next minute, so 23:59:60 +0530 on 1 September is midnight less 5:30,
// which is 18:30 UTC on the same day. 31 February 2023 runs on to 3 March. A time without a zone
// is read as UTC.
TEST(DateHeader, WorkedTable) {
  // Short years are completed: 49 becomes 2049, while 50, 100 and -5 have 1900 added and give
  // 1950, 2000 and 1995. An empty "Date:" line with its value folded is refused, but with white
  // space after the colon the fold is followed. The first Date line decides, even when it can't be
  // read.
  const std::vector<Case> cases = {
      {"zone -0800", crlf({"From: a", "Date: Tue, 15 Nov 1994 08:12:31 -0800", "Subject: x"}), 784915951},
      {"LF line ends, lower case", "date: 1 Jan 2024 00:00 +0000\nSubject: y\n\nbody\n", 1704067200},
      {"two-digit 69 and -0330", crlf({"DATE: Thu, 13 Feb 69 23:32:54 -0330"}), -27723426},
      {"GMT", crlf({"Date: Fri, 21 Nov 97 09:55:06 GMT"}), 880106106},
      {"49 is 2049", crlf({"Date: Mon, 01 Jan 49 12:00:00 +0000"}), 2493115200},
      {"50 is 1950", crlf({"Date: Mon, 01 Jan 50 12:00:00 +0000"}), -631108800},
      {"folded", crlf({"Date: Fri, 21 Nov 1997", " 09:55:06 -0600"}), 880127706},
      {"second 60 and a long month name", crlf({"Date: 1 September 2023 23:59:60 +0530"}), 1693593000},
      {"31 February", crlf({"Date: Sat, 31 Feb 2023 10:00:00 +0000"}), 1677837600},
      {"year 100 is 2000", crlf({"Date: Mon, 1 Jan 100 10:00:00 +0000"}), 946720800},
      {"a trailing comment", crlf({"Date: 1 Jan 2024 10:00:00 +0100 (CET)"}), 1704099600},
      {"a colon in the zone", crlf({"Date: 1 Jan 2024 10:00:00 +05:30"}), 1704083400},
      {"the epoch", crlf({"Date: 1 Jan 1970 00:00:00 +0000"}), 0},
      {"hour 24", crlf({"Date: 1 Jan 2024 24:00:00 +0000"}), std::nullopt},
      {"day 32", crlf({"Date: 32 Jan 2024 10:00:00 +0000"}), std::nullopt},
      {"month Ja", crlf({"Date: 1 Ja 2024 10:00:00 +0000"}), std::nullopt},
      {"no time", crlf({"Date: 1 Jan 2024"}), std::nullopt},
      {"weekday without comma", crlf({"Date: Mon 1 Jan 2024 10:00:00 +0000"}), std::nullopt},
      {"Date: alone, value folded", crlf({"Date:", " Mon, 1 Jan 2024 10:00:00 +0000"}), std::nullopt},
      {"a Date line in the body", "Subject: hi\r\n\r\nDate: Mon, 1 Jan 2024 10:00:00 +0000\r\n", std::nullopt},
      {"empty input", "", std::nullopt},
      {"only white space after the colon, then folded",
       crlf({"Date:   ", "\tMon, 1 Jan 2024 10:00:00 +0000"}), 1704103200},
      {"the second Date line is never read", crlf({"Date: nonsense", "Date: Mon, 1 Jan 2024 10:00:00 +0000"}),
       std::nullopt},
      {"raw bytes in other fields", crlf({"Subject: caf\xC3\xA9 \xFF\xFE", "Date: 1 Jan 2024 10:00:00 +0000"}),
       1704103200},
      {"white space between Date and colon", crlf({"Date : 1 Jan 2024 10:00:00 +0000"}), std::nullopt},
      {"minute missing", crlf({"Date: 1 Jan 2024 10 +0000"}), std::nullopt},
      {"an empty piece", crlf({"Date: 1 Jan 2024 10::00 +0000"}), std::nullopt},
      {"no zone", crlf({"Date: 1 Jan 2024 10:00"}), 1704103200},
      {"a negative two-digit year is 19xx", crlf({"Date: 1 Jan -5 00:00:00 +0000"}), 788918400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so the epoch's 0 stays distinct from no date at all.
    EXPECT_EQ(date_header_secs(c.message), c.secs);
  }
}

// Named zones carry their own offsets: 10:00 EST is 15:00 UTC, 10:00 EDT is 14:00 UTC, and
// lower-case cdt counts like CDT. In a numeric zone the minutes are limited but the hours aren't:
// +9900 takes 99 * 3600 = 356400 seconds off 1704103200 and gives 1703746800.
TEST(DateHeader, MendedRows) {
  // The 19-digit year is the largest signed 64-bit number, so it can be parsed as one and has to
  // be refused by the range check. Year 9999 is the last one taken and 1000 is taken as written.
  // -2000 plus 1900 is still negative and is refused.
  const std::vector<Case> cases = {
      // RFC 5322's obsolete zone names, not UTC.
      {"EST", crlf({"Date: Mon, 1 Jan 2024 10:00 EST"}), 1704121200},
      {"EDT", crlf({"Date: Mon, 1 Jul 2024 10:00 EDT"}), 1719842400},
      {"CST", crlf({"Date: Mon, 1 Jan 2024 10:00 CST"}), 1704124800},
      {"cdt", crlf({"Date: Mon, 1 Jul 2024 10:00 cdt"}), 1719846000},
      {"MST", crlf({"Date: Mon, 1 Jan 2024 10:00 MST"}), 1704128400},
      {"MDT", crlf({"Date: Mon, 1 Jul 2024 10:00 MDT"}), 1719849600},
      {"PST", crlf({"Date: Mon, 1 Jan 2024 10:00 PST"}), 1704132000},
      {"PDT", crlf({"Date: Mon, 1 Jul 2024 10:00 PDT"}), 1719853200},
      {"UT", crlf({"Date: Mon, 1 Jan 2024 10:00 UT"}), 1704103200},
      {"a military letter", crlf({"Date: Mon, 1 Jan 2024 10:00 Z"}), 1704103200},
      {"-0000", crlf({"Date: Mon, 1 Jan 2024 10:00 -0000"}), 1704103200},
      // Negative time fields are refused.
      {"hour -5", crlf({"Date: 1 Jan 2024 -5:00 +0000"}), std::nullopt},
      {"minute -1", crlf({"Date: 1 Jan 2024 10:-1:00 +0000"}), std::nullopt},
      {"second -3", crlf({"Date: 1 Jan 2024 10:00:-3 +0000"}), std::nullopt},
      // A numeric zone is four digits with minutes below 60.
      {"five digits", crlf({"Date: 1 Jan 2024 10:00:00 +05300"}), std::nullopt},
      {"three digits", crlf({"Date: 1 Jan 2024 10:00:00 +530"}), std::nullopt},
      {"minutes 60", crlf({"Date: 1 Jan 2024 10:00:00 +0560"}), std::nullopt},
      {"hours 99", crlf({"Date: 1 Jan 2024 10:00:00 +9900"}), 1703746800},
      // Years are bounded, so nothing can overflow.
      {"a 19-digit year", crlf({"Date: 1 Jan 9223372036854775807 10:00:00 +0000"}), std::nullopt},
      {"year 10000", crlf({"Date: 1 Jan 10000 00:00:00 +0000"}), std::nullopt},
      {"year 9999", crlf({"Date: 31 Dec 9999 23:59:59 +0000"}), 253402300799},
      {"year 1000", crlf({"Date: 1 Jan 1000 00:00:00 +0000"}), -30610224000},
      {"year -2000 is -100", crlf({"Date: 1 Jan -2000 00:00:00 +0000"}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(date_header_secs(c.message), c.secs);
  }
}

// Days are counted from 1 January 1970, which is day 0, and go negative before it.
TEST(DateHeader, CivilDays) {
  EXPECT_EQ(civil_to_day(1970, 1, 1), 0);
  EXPECT_EQ(civil_to_day(1969, 12, 31), -1);
  // 10957 days up to 1 January 2000, then 31 + 29 for January and a leap February: 11017.
  EXPECT_EQ(civil_to_day(2000, 3, 1), 11017);
  // A day past the end of the month runs on into the next. February has 28 days in 2023, so its
  // day 31 is 3 March; it has 29 in 2024, which gives 2 March.
  EXPECT_EQ(civil_to_day(2023, 2, 31), civil_to_day(2023, 3, 3));
  EXPECT_EQ(civil_to_day(2024, 2, 31), civil_to_day(2024, 3, 2));
  EXPECT_EQ(civil_to_day(1, 1, 1), -719162);
}

// Real-looking Date lines, each read by Python's email.utils as the oracle.
// They differ only where the rules here are documented to differ (two-digit
// years 50 to 68, lenient or refused forms), which these lines avoid.
TEST(DateHeader, AgreesWithPythonOnRealLookingDates) {
  static const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char* kNames[] = {"GMT", "UT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST", "PDT", "Z"};
  // A fixed seed gives one build the same lines on each run, so a failure can be repeated.
  std::mt19937 gen(20240611);
  std::vector<std::string> values;
  for (int i = 0; i < 400; ++i) {
    char buf[160];
    // Days stop at 28 so that they exist in each month. The years run from 1970 to 2037 and are
    // printed with four digits, which keeps the short-year rules out of the comparison.
    const int day = 1 + static_cast<int>(gen() % 28);
    const int year = 1970 + static_cast<int>(gen() % 68);
    std::string zone;
    if (gen() % 3 == 0) {
      zone = kNames[gen() % (sizeof kNames / sizeof *kNames)];
    } else {
      // Offsets go up to 14 hours, in steps of a quarter of an hour. With minus and zeros this can
      // also give -0000.
      std::snprintf(buf, sizeof buf, "%c%02u%02u", gen() % 2 ? '+' : '-', static_cast<unsigned>(gen() % 15),
                    static_cast<unsigned>((gen() % 4) * 15));
      zone = buf;
    }
    const bool seconds = gen() % 4 != 0;
    // The weekday is drawn without regard to the date, so both parsers must ignore a wrong one.
    // Weekday and comma are drawn separately, so either may appear without the other. The
    // temporary string behind c_str() lives until the call ends.
    std::snprintf(buf, sizeof buf, "%s%s%d %s %d %02u:%02u%s", gen() % 3 ? kDays[gen() % 7] : "",
                  gen() % 3 ? ", " : "", day, kMonths[gen() % 12], year, static_cast<unsigned>(gen() % 24),
                  static_cast<unsigned>(gen() % 60), seconds ? (":" + std::to_string(gen() % 60)).c_str() : "");
    std::string v = buf;
    // Mends a weekday that got no comma: "Mon1 Jan" becomes "Mon,1 Jan". A lone comma in front of
    // the day is left in.
    if (v.find(',') == std::string::npos && v.find_first_of("MTWFS") == 0) v.insert(3, ",");
    v += " " + zone;
    if (gen() % 5 == 0) v += " (comment)";
    values.push_back(v);
  }
  tolvin::test_support::TempDir d;
  {
    // The enclosing block closes the stream, so the file is complete on disk before python3 opens
    // it. The same holds for the script.
    std::ofstream f(d / "dates.txt");
    for (const auto& v : values) f << v << "\n";
  }
  {
    std::ofstream f(d / "oracle.py");
    // Python returns a date without a zone for -0000, and timestamp() would then use the machine's
    // local zone. Setting UTC keeps the result independent of where the test runs.
    f << "import sys, email.utils, datetime\n"
         "for line in open(sys.argv[1], encoding='utf-8'):\n"
         "    dt = email.utils.parsedate_to_datetime(line.rstrip('\\n'))\n"
         "    if dt.tzinfo is None: dt = dt.replace(tzinfo=datetime.timezone.utc)\n"
         "    print(int(dt.timestamp()))\n";
  }
  auto r = tolvin::test_support::run_to_end({"python3", d / "oracle.py", d / "dates.txt"});
  // A line that Python can't parse raises an exception and ends the script with a nonzero status;
  // its error output is then shown here.
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  std::size_t i = 0;
  int64_t want = 0;
  while (out >> want) {
    // Stops before values is read out of range, should the script print more numbers than it was
    // given lines.
    ASSERT_LT(i, values.size());
    EXPECT_EQ(date_header_secs("Date: " + values[i] + "\r\n\r\n"), want) << values[i];
    ++i;
  }
  // The loop ends quietly when the output runs short, so this makes sure that each line got its
  // answer.
  EXPECT_EQ(i, values.size());
}

}  // namespace
