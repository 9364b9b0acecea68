#pragma once
// DATE, DATE-TIME and DURATION values, and civil-calendar day numbers.
// Seconds count from 1970-01-01T00:00:00: an instant is a true UTC time; a
// wall-clock reading is a local date and time counted as if it were UTC, and
// becomes an instant only through a time zone.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvin::ical {

struct TimeValue {
  int64_t seconds = 0;     // the digits as if UTC; a date alone is its midnight
  bool utc = false;        // the text ended in Z
  bool date_only = false;  // no time part
  bool operator==(const TimeValue&) const = default;
};

namespace time {

// YYYYMMDD or YYYYMMDDTHHMMSS, optionally followed by Z, white space around
// it ignored. A day past the month's end counts on into the next month
// (the 30th of February is the 1st or 2nd of March); a second of 60 adds 60.
std::optional<TimeValue> parse_time(std::string_view text);
// [+|-]P[nW][nD][T[nH][nM][nS]] in any order and repetition; seconds.
std::optional<int64_t> parse_duration(std::string_view text);
// The same duration in its two parts, each with the sign: the days of its
// weeks and days (nominal: a day is a calendar day of the zone) and the
// seconds of its hours, minutes and seconds (exact).
struct DurationParts {
  int64_t days = 0;
  int64_t seconds = 0;
  bool operator==(const DurationParts&) const = default;
};
std::optional<DurationParts> parse_duration_parts(std::string_view text);
// The value of a text of ASCII digits only.
std::optional<int64_t> digits(std::string_view text);
// Days since 1970-01-01 of a proleptic Gregorian date (day may pass the month's end).
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// Floor division and its remainder, for negative seconds and days.
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);

}  // namespace time

namespace itip {

struct CivilDate {
  int64_t year = 1970;
  int64_t month = 1;
  int64_t day = 1;
  bool operator==(const CivilDate&) const = default;
};

CivilDate civil_from_days(int64_t days);

}  // namespace itip

// Saturating arithmetic of seconds.
int64_t sat_add(int64_t a, int64_t b);
int64_t sat_sub(int64_t a, int64_t b);
int64_t sat_mul(int64_t a, int64_t b);

}  // namespace tolvin::ical
