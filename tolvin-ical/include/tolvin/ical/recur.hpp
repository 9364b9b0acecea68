#pragma once
// Recurrence rules (a subset of RFC 5545: DAILY, WEEKLY, MONTHLY, YEARLY with
// INTERVAL, COUNT, UNTIL, WKST, BYMONTH, BYMONTHDAY, BYDAY, BYSETPOS) and the
// expansion of a calendar's events into occurrences inside a window. A series
// that cannot be expanded exactly is refused with a reason, never
// approximated; all work is charged to a budget the caller owns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/ical/ical.hpp"
#include "tolvin/ical/time.hpp"
#include "tolvin/ical/tz.hpp"

namespace tolvin::ical {

enum class RecurError : uint8_t { NoStart, Unmodelled, Malformed, UnresolvableZone, Exhausted };
// "NoStart", "Unmodelled", "Malformed", "UnresolvableZone", "Exhausted".
std::string_view recur_error_name(RecurError e);

template <class T>
using Refusable = std::variant<T, RecurError>;

namespace recur {

enum class Freq { Daily, Weekly, Monthly, Yearly };

struct ByDayEntry {
  std::optional<int32_t> ordinal;  // ±1..53
  int weekday = 0;                 // 0 = Sunday
  bool operator==(const ByDayEntry&) const = default;
};

inline constexpr std::size_t kMaxListEntries = 512;
inline constexpr std::size_t kMaxOccurrences = 1024;
inline constexpr int64_t kWalkMargin = 50400;

// 0 = SU .. 6 = SA of a two-letter code (trimmed, any case).
std::optional<int> weekday_code(std::string_view text);

struct RRule {
  Freq freq = Freq::Daily;
  uint32_t interval = 1;
  std::optional<uint32_t> count;
  std::optional<TimeValue> until;
  int wkst = 1;
  std::vector<int32_t> by_month;
  std::vector<int32_t> by_month_day;
  std::vector<ByDayEntry> by_day;
  std::vector<int32_t> by_set_pos;
  bool operator==(const RRule&) const = default;

  // Unmodelled or Malformed when refused.
  static Refusable<RRule> parse(std::string_view text);
  // Appends the candidate days (day numbers) of one month; Exhausted when
  // the budget runs out (what was appended stays).
  std::optional<RecurError> month_days(int64_t year, int month, int start_day, std::vector<int64_t>& out,
                                       uint64_t& budget) const;
};

// An occurrence lasts its nominal days (calendar days in the zone: 23 or 25
// hours across a change) and then its exact seconds. A DTEND gives the exact
// length of the first occurrence to every occurrence (RFC 5545 3.8.5.3),
// whichever zone DTEND is written in; a DURATION gives its weeks and days
// nominally and its hours, minutes and seconds exactly (3.3.6).
struct Plan {
  const VTimezone* zone = nullptr;
  int64_t start = 0;         // wall clock in zone, else taken as an instant
  int64_t duration = 0;      // never negative: the length as seconds, for the walk's margin
  int64_t nominal_days = 0;  // never negative
  int64_t exact = 0;         // never negative
  static Refusable<Plan> read(const TzIndex& tz, const Component& c);
};

// With `zones`, a property whose TZID differs from the start's has its
// date-times converted through that zone to instants (marked as UTC), so an
// EXDATE may name its occurrences in any zone the calendar defines; without,
// such a property is Unmodelled.
Refusable<std::vector<TimeValue>> read_date_list(const Component& c, std::string_view name,
                                                 std::optional<std::string_view> start_tzid,
                                                 const TzIndex* zones = nullptr);

}  // namespace recur

struct Occurrence {
  const Component* component = nullptr;  // the override, or the main component
  int64_t start = 0;
  int64_t end = 0;
};

struct Series {
  const Component* main = nullptr;
  Refusable<std::vector<Occurrence>> outcome;
};

Refusable<std::vector<Occurrence>> expand_series(const TzIndex& tz, const Component& main,
                                                 const std::vector<const Component*>& overrides, int64_t window_start,
                                                 int64_t window_end, uint64_t& budget);
std::vector<Series> expand_calendar(const TzIndex& tz, const Component& root, int64_t window_start,
                                    int64_t window_end, uint64_t& budget);

}  // namespace tolvin::ical
