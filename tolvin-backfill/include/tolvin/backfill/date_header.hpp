#pragma once
// The moment a stored message's Date header field names, for messages whose
// record carries no internal date.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvin::backfill::date {

// Years a Date field may name; anything outside is no date.
inline constexpr int64_t kFirstYear = 1;
inline constexpr int64_t kLastYear = 9999;

// The Unix seconds (UTC) of the message's first Date header line, or nothing
// when it has none that reads as "[weekday,] day month year hh:mm[:ss] [zone]".
// Lenient about the weekday, month spellings ("Sept", "NOV") and two-digit
// years (below 50: 20xx, else 19xx); strict about the order of the tokens, the
// ranges of every field and the zone: four digits with minutes below 60, or a
// name (UT, GMT, Z and the military letters are UTC; EST/EDT, CST/CDT,
// MST/MDT and PST/PDT their offsets; other names count as UTC). A date it
// cannot read exactly is no date, never a guess.
std::optional<int64_t> date_header_secs(std::string_view message);

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar
// (negative before). The day is not checked against the month's length.
int64_t civil_to_day(int64_t year, unsigned month, int64_t day);

}  // namespace tolvin::backfill::date
