#pragma once
// The time zones a calendar object defines for itself (VTIMEZONE): there is
// no built-in zone database. A small subset of RFC 5545 is read: observances
// given by a start, two offsets, extra start dates (RDATE) and at most one
// simple yearly rule; anything else makes the definition unusable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/ical/ical.hpp"

namespace tolvin::ical {

struct YearlyRule {
  std::optional<int64_t> until;  // the UNTIL digits as read (a Z is not applied)
  bool by_day = false;
  int month = 1;     // 1..12
  int nth = 1;       // the weekday's ordinal (±1..4) with by_day, else the day of the month
  int weekday = 0;   // 0 = Sunday .. 6 = Saturday
  int64_t time_of_day = 0;
  bool operator==(const YearlyRule&) const = default;
};

struct Observance {
  int64_t offset_from = 0;
  int64_t offset_to = 0;
  std::vector<int64_t> onsets;  // instants, ascending: DTSTART and the RDATEs
  int64_t first_onset = 0;
  int64_t start_year = 0;
  std::optional<YearlyRule> rule;
};

class VTimezone {
 public:
  // The definition of a VTIMEZONE component, or nullopt outside the subset.
  static std::optional<VTimezone> from_component(const Component& c);
  // The instant of a wall-clock reading. A reading in a skipped hour or in a
  // repeated one takes the offset in force before the transition.
  int64_t resolve(int64_t wall) const;
  const std::vector<Observance>& observances() const { return observances_; }

 private:
  std::vector<Observance> observances_;
};

class TzIndex {
 public:
  // From the root's direct VTIMEZONE children; the first definition of a TZID wins.
  explicit TzIndex(const Component& root);
  // Exact TZID first, then ignoring ASCII case; null when none or unusable.
  const VTimezone* get(std::string_view tzid) const;

 private:
  std::vector<std::pair<std::string, std::optional<VTimezone>>> entries_;
};

namespace tz {

inline constexpr size_t kMaxObservances = 256;
inline constexpr size_t kMaxOnsets = 10000;

// ±HHMM or ±HHMMSS.
std::optional<int64_t> parse_utc_offset(std::string_view text);
std::optional<YearlyRule> parse_yearly_rule(std::string_view rrule, int64_t dtstart_wall);
int days_in_month(int64_t year, int month);
// The day of the month of the n-th (n < 0: from the end) weekday.
std::optional<int> nth_weekday_of_month(int64_t year, int month, int n, int weekday);
// 0 = Sunday of a day number.
int weekday_of(int64_t day);

}  // namespace tz

}  // namespace tolvin::ical
