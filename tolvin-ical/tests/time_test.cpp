// DATE, DATE-TIME and DURATION values, and day numbers against Python's
// proleptic Gregorian calendar for every day of the years 1 to 9999.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "oracle.hpp"
#include "tolvin/ical/time.hpp"

namespace tolvin::ical {
namespace {

// One row of the parse table. An empty value means the text must be refused; otherwise seconds,
// the Z flag and the date-only flag must match together.
struct TimeCase {
  std::string text;
  std::optional<TimeValue> value;
};

TEST(Time, ParseTimeTable) {
  // A day is checked against 31, not the month's length, and the excess rolls over: 30 February
  // 2024 becomes day 19783, 1 March, and 31 February 2023 becomes 3 March. Second 60 is accepted
  // and lands on the next midnight, while 61 is refused. Times without Z are counted as if they
  // were UTC.
  const std::vector<TimeCase> cases = {
      {"20240101", TimeValue{1704067200, false, true}},
      {"  20240101T120000Z\t", TimeValue{1704110400, true, false}},
      {"20240101T120000", TimeValue{1704110400, false, false}},
      {"20240101Z", TimeValue{1704067200, true, true}},
      {"20240230", TimeValue{19783LL * 86400, false, true}},
      {"20230231", TimeValue{(19783LL - 366 + 2) * 86400, false, true}},
      {"20240101T235960", TimeValue{1704067200 + 86400, false, false}},
      {"19691231T235959Z", TimeValue{-1, true, false}},
      {"00010101", TimeValue{-62135596800, false, true}},
      {"99991231T235959Z", TimeValue{253402300799, true, false}},
      {"20240101T1200", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"20241301", std::nullopt},
      {"20240100", std::nullopt},
      {"20240132", std::nullopt},
      {"2024010T1200000", std::nullopt},
      {"20240101T240000", std::nullopt},
      {"20240101T126000", std::nullopt},
      {"20240101T120061", std::nullopt},
      {"20240101t120000", std::nullopt},
      {"20240101T120000z", std::nullopt},
      {"20240101T12:00:00", std::nullopt},
      {"20240101T120000.5", std::nullopt},
      {"20240101T120000+0100", std::nullopt},
      {"20240101T120000ZZ", std::nullopt},
      {"2024010a", std::nullopt},
      {"", std::nullopt},
      {"T", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time::parse_time(c.text), c.value) << c.text;
}

TEST(Time, ParseDurationTable) {
  // Repeated units add up and weeks mix with days: P1W1D is 604800 + 86400 = 691200. In P2T3H the
  // number without a unit before T adds nothing, but a number at the very end refuses the text.
  // The last rows sit at the int64_t limit, where overflow must give nullopt. The split literal
  // keeps 1D out of the hex escape.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"PT15M", 900},        {"-PT15M", -900},    {"+PT15M", 900},   {"P1W", 604800},    {"P1DT2H", 93600},
      {"P1W1D", 691200},     {"P1D1D", 172800},   {"P2T3H", 10800},  {"P1DT", 86400},    {" PT1H30M \t", 5400},
      {"PT1S", 1},           {"P0D", 0},          {"PT1H1H", 7200},  {"P007D", 604800},  {"PT36H", 129600},
      {"PT", std::nullopt},  {"P", std::nullopt}, {"P1H", std::nullopt}, {"PT1D", std::nullopt},
      {"P1", std::nullopt},  {"P1.5D", std::nullopt}, {"p1d", std::nullopt}, {"P1d", std::nullopt},
      {"1D", std::nullopt},  {"", std::nullopt},  {"-", std::nullopt}, {"+-P1D", std::nullopt},
      {"PT1M5", std::nullopt}, {"P1Y", std::nullopt}, {"P\xC3\xA9" "1D", std::nullopt},
      {"PT9223372036854775807S", std::numeric_limits<int64_t>::max()},
      {"PT9223372036854775808S", std::nullopt},
      {"PT9223372036854775807S1S", std::nullopt},
      {"P106751991167300D", 106751991167300LL * 86400}, {"P106751991167301D", std::nullopt},
  };
  for (const auto& [text, v] : cases) EXPECT_EQ(time::parse_duration(text), v) << text;
}

TEST(Time, DurationParts) {
  using P = time::DurationParts;
  // Weeks fold into days (1 * 7 + 2 = 9), but hours stay in seconds, so PT25H has zero days. A
  // minus sign applies to both parts.
  const std::vector<std::pair<std::string, std::optional<P>>> cases = {
      {"P1W2DT3H4M5S", P{9, 3 * 3600 + 4 * 60 + 5}}, {"-PT15M", P{0, -900}}, {"-P1DT1H", P{-1, -3600}},
      {"P1D1D", P{2, 0}},  {"PT25H", P{0, 90000}},  {"P2T3H", P{0, 10800}},
      {"PT", std::nullopt}, {"P1H", std::nullopt},  {"PT9223372036854775808S", std::nullopt}};
  for (const auto& [text, parts] : cases) {
    EXPECT_EQ(time::parse_duration_parts(text), parts) << text;
    if (parts) {
      // Both parsers must agree: 9 days and 11045 seconds make 788645.
      EXPECT_EQ(time::parse_duration(text), parts->days * 86400 + parts->seconds) << text;
    }
  }
}

TEST(Time, Digits) {
  EXPECT_EQ(time::digits("09"), 9);
  // A sign is refused here, so callers must strip it first.
  EXPECT_EQ(time::digits("+9"), std::nullopt);
  EXPECT_EQ(time::digits(""), std::nullopt);
  EXPECT_EQ(time::digits("1a"), std::nullopt);
}

TEST(Time, CivilFromDaysExamples) {
  EXPECT_EQ(itip::civil_from_days(0), (itip::CivilDate{1970, 1, 1}));
  // Day numbers below zero must count back from 1970, not toward zero.
  EXPECT_EQ(itip::civil_from_days(-1), (itip::CivilDate{1969, 12, 31}));
  EXPECT_EQ(itip::civil_from_days(19783), (itip::CivilDate{2024, 3, 1}));
  // Gives the same number as 1 March, so the two functions are inverses just for real dates.
  EXPECT_EQ(time::days_from_civil(2024, 2, 30), 19783);
}

TEST(Time, EveryDayOfYearsOneTo9999MatchesPython) {
  std::istringstream in(testing::run_oracle("civil_days.py", ""));
  int64_t y, m, first, len;
  uint64_t days = 0, wrong = 0;
  std::string first_wrong;
  // Each row gives a month's first day number and its length. Reading stops at the first row that
  // fails to parse.
  while (in >> y >> m >> first >> len) {
    for (int64_t d = 1; d <= len; ++d) {
      const int64_t n = first + d - 1;
      ++days;
      const itip::CivilDate back = itip::civil_from_days(n);
      if (time::days_from_civil(y, m, d) != n || back != itip::CivilDate{y, m, d}) {
        // The post-increment keeps the text of the first mismatch only.
        if (!wrong++) first_wrong = std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d);
      }
    }
  }
  // 9999 * 365 + 2424 leap days; this also catches oracle output that is empty or cut short.
  EXPECT_EQ(days, 3652059u);
  EXPECT_EQ(wrong, 0u) << "first: " << first_wrong;
}

}  // namespace
}  // namespace tolvin::ical
