/*
 * Turns calendar text into plain numbers and converts between day counts and civil dates. Times
 * become seconds since 1970 on whatever clock they were written in, with flags for Z and bare
 * dates, so applying a zone is left to the caller. Both duration readers share one scanner and
 * differ in which of its results they return. Bad or overflowing text gives an empty result, while
 * the arithmetic helpers clamp to the int64 limits.
 */
#include "tolvin/ical/time.hpp"

#include <limits>

#include "tolvin/ical/ical.hpp"

namespace tolvin::ical {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

// Addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? kMax : kMin;
}
// Subtracting a negative can overflow only upwards, and subtracting a positive only downwards.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? kMax : kMin;
}
int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // A product that overflows has no zero operand, so the two signs settle the direction.
  return (a < 0) != (b < 0) ? kMin : kMax;
}

namespace time {

// Rounds down where C++ division rounds towards zero: -1 over 86400 gives -1, which puts the last
// second of 1969 in the day before day 0. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Takes digits alone, with no sign or blanks, so a result is never negative. Empty or overflowing
// text gives nothing.
std::optional<int64_t> digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, c - '0', &v)) return std::nullopt;
  }
  return v;
}

// Years are counted from March, which puts the leap day last and lets one formula give the month
// offsets. 1 January 1970 becomes year 1969, day 306, and comes out as 0.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  if (m <= 2) y -= 1;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<TimeValue> parse_time(std::string_view text) {
  std::string_view s = trim(text);
  TimeValue out;
  if (!s.empty() && s.back() == 'Z') {
    s.remove_suffix(1);
    out.utc = true;
  }
  std::string_view date = s, tod;
  const size_t t = s.find('T');
  if (t != std::string_view::npos) {
    date = s.substr(0, t);
    tod = s.substr(t + 1);
  } else {
    out.date_only = true;
  }
  if (date.size() != 8) return std::nullopt;
  auto year = digits(date.substr(0, 4)), month = digits(date.substr(4, 2)), day = digits(date.substr(6, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  int64_t secs = 0;
  if (!out.date_only) {
    if (tod.size() != 6) return std::nullopt;
    auto hh = digits(tod.substr(0, 2)), mm = digits(tod.substr(2, 2)), ss = digits(tod.substr(4, 2));
    // Second 60 is accepted for leap seconds and lands on the first second of the next minute.
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
    secs = *hh * 3600 + *mm * 60 + *ss;
  }
  // Four year digits keep this product far from overflow.
  out.seconds = days_from_civil(*year, *month, *day) * 86400 + secs;
  return out;
}

namespace {

struct Walked {
  DurationParts parts;
  int64_t total = 0;
};

// Reads an optional sign, P, then numbers each followed by a unit, adding them up unsigned until
// the end. "-P1DT2H" gives days -1, seconds -7200 and total -93600.
std::optional<Walked> walk_duration(std::string_view text) {
  std::string_view s = trim(text);
  if (s.empty()) return std::nullopt;
  int64_t sign = 1;
  if (s.front() == '+' || s.front() == '-') {
    sign = s.front() == '-' ? -1 : 1;
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() != 'P') return std::nullopt;
  s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::string_view pending;
  size_t pending_at = 0;
  bool time_part = false, read_one = false;
  int64_t total = 0, days = 0, seconds = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      if (pending.empty()) pending_at = i;
      pending = s.substr(pending_at, i - pending_at + 1);
      continue;
    }
    if (c == 'T') {
      time_part = true;
      pending = {};
      continue;
    }
    int64_t unit;
    switch (c) {
      case 'W': unit = 604800; break;
      case 'D': unit = 86400; break;
      case 'H': unit = 3600; break;
      case 'M': unit = 60; break;
      case 'S': unit = 1; break;
      default: return std::nullopt;
    }
    // Weeks and days belong before T and the smaller units after it, so M means minutes and "P1M"
    // is refused.
    if ((unit >= 86400) == time_part) return std::nullopt;
    auto n = digits(pending);
    if (!n) return std::nullopt;
    int64_t part;
    // The check on total also covers days and seconds, since neither can exceed it.
    if (__builtin_mul_overflow(*n, unit, &part) || __builtin_add_overflow(total, part, &total)) return std::nullopt;
    if (unit >= 86400)
      days += *n * (unit / 86400);
    else
      seconds += part;
    pending = {};
    read_one = true;
  }
  // Refuses "P" and "PT", which name no amount, and digits left without a unit.
  if (!read_one || !pending.empty()) return std::nullopt;
  return Walked{{days * sign, seconds * sign}, total * sign};
}

}  // namespace

std::optional<int64_t> parse_duration(std::string_view text) {
  auto w = walk_duration(text);
  if (!w) return std::nullopt;
  return w->total;
}

// Keeps days apart from seconds so a caller can move days on the wall clock; parse_duration counts
// each day as 86400 seconds.
std::optional<DurationParts> parse_duration_parts(std::string_view text) {
  auto w = walk_duration(text);
  if (!w) return std::nullopt;
  return w->parts;
}

}  // namespace time

namespace itip {

// Inverse of days_from_civil. mp counts months from March as 0, so 10 and 11 are January and
// February and belong to the following civil year.
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = time::floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = doy - (153 * mp + 2) / 5 + 1;
  out.month = mp < 10 ? mp + 3 : mp - 9;
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

}  // namespace itip

}  // namespace tolvin::ical
