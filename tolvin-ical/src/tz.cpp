/*
 * Reads VTIMEZONE components into tables of offset changes and uses them to turn local wall-clock
 * seconds into UTC seconds. VTimezone::from_component makes an Observance of each child, with its
 * onsets as sorted UTC instants beside an optional yearly rule, and refuses the whole zone rather
 * than keep part of it. resolve finds the latest onset near a reading and subtracts the offset
 * from the proper side of it. TzIndex reads the zones of one root up front and finds them by TZID.
 * Weekdays count from Sunday as 0.
 */
#include "tolvin/ical/tz.hpp"

#include <algorithm>
#include <limits>

#include "tolvin/core/text.hpp"
#include "tolvin/ical/time.hpp"

namespace tolvin::ical {

namespace {

using sv = std::string_view;

std::optional<int> weekday_index(sv two) {
  static constexpr sv kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::string up = ascii_upper(two);
  for (int i = 0; i < 7; ++i)
    if (up == kCodes[i]) return i;
  return std::nullopt;
}

// An unsigned decimal with an optional leading +.
std::optional<int64_t> plus_unsigned(sv text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return time::digits(text);
}

int64_t year_of(int64_t seconds) { return itip::civil_from_days(time::floor_div(seconds, 86400)).year; }

}  // namespace

namespace tz {

// Day 0, 1970-01-01, was a Thursday, hence the 4. The inner floor_mod keeps the addition from
// overflowing near the top of the int64_t range.
int weekday_of(int64_t day) { return static_cast<int>(time::floor_mod(time::floor_mod(day, 7) + 4, 7)); }

std::optional<int64_t> parse_utc_offset(std::string_view text) {
  sv s = trim(text);
  if (s.size() != 5 && s.size() != 7) return std::nullopt;
  if (s[0] != '+' && s[0] != '-') return std::nullopt;
  for (size_t i = 1; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  const int64_t hh = *time::digits(s.substr(1, 2)), mm = *time::digits(s.substr(3, 2));
  const int64_t ss = s.size() == 7 ? *time::digits(s.substr(5, 2)) : 0;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  const int64_t v = hh * 3600 + mm * 60 + ss;
  return s[0] == '-' ? -v : v;
}

// What a YearlyRule cannot express, such as COUNT or another frequency, gives nullopt, and
// from_component then refuses the zone. Parts may come in any order, so the defaults from DTSTART
// are filled in after the loop.
std::optional<YearlyRule> parse_yearly_rule(std::string_view rrule, int64_t dtstart_wall) {
  const itip::CivilDate start = itip::civil_from_days(time::floor_div(dtstart_wall, 86400));
  YearlyRule rule;
  rule.time_of_day = time::floor_mod(dtstart_wall, 86400);
  bool freq = false;
  std::optional<int> by_month;
  std::optional<std::pair<int, int>> by_day;  // ordinal, weekday
  for (sv raw : split(rrule, ';')) {
    const sv piece = trim(raw);
    if (!piece.empty()) {
      const size_t eq = piece.find('=');
      if (eq == sv::npos) return std::nullopt;
      const std::string key = ascii_upper(trim(piece.substr(0, eq)));
      const sv value = trim(piece.substr(eq + 1));
      if (key == "FREQ") {
        if (!equals_ascii_ci(value, "YEARLY")) return std::nullopt;
        freq = true;
      } else if (key == "WKST") {
      } else if (key == "UNTIL") {
        auto t = time::parse_time(value);
        if (!t) return std::nullopt;
        rule.until = t->seconds;
      } else if (key == "BYDAY") {
        if (value.size() < 3 || value.find(',') != sv::npos) return std::nullopt;
        for (char c : value)
          if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
        auto wd = weekday_index(value.substr(value.size() - 2));
        if (!wd) return std::nullopt;
        sv ord = value.substr(0, value.size() - 2);
        bool negative = false;
        if (!ord.empty() && (ord.front() == '+' || ord.front() == '-')) {
          negative = ord.front() == '-';
          ord.remove_prefix(1);
        }
        auto n = time::digits(ord);
        // Ordinals up to four exist in every month, as even February has 28 days, so an accepted
        // BYDAY has an onset day each year. A fifth weekday would not.
        if (!n || *n == 0 || *n > 4) return std::nullopt;
        by_day = std::make_pair(static_cast<int>(negative ? -*n : *n), *wd);
      } else if (key == "BYMONTH") {
        auto m = plus_unsigned(value);
        if (!m || *m < 1 || *m > 12) return std::nullopt;
        by_month = static_cast<int>(*m);
      } else if (key == "INTERVAL") {
        auto n = plus_unsigned(value);
        if (!n || *n != 1) return std::nullopt;
      } else {
        return std::nullopt;
      }
    }
  }
  if (!freq) return std::nullopt;
  rule.by_day = by_day.has_value();
  rule.month = by_month ? *by_month : static_cast<int>(start.month);
  // nth is an ordinal such as -1 when by_day is set, otherwise the day of the month of DTSTART, so
  // by_day must be tested before it is read.
  rule.nth = by_day ? by_day->first : static_cast<int>(start.day);
  rule.weekday = by_day ? by_day->second : 0;
  return rule;
}

int days_in_month(int64_t year, int month) {
  if (month == 12) return 31;
  return static_cast<int>(time::days_from_civil(year, month + 1, 1) - time::days_from_civil(year, month, 1));
}

std::optional<int> nth_weekday_of_month(int64_t year, int month, int n, int weekday) {
  if (month < 1 || month > 12 || n == 0) return std::nullopt;
  const int days = days_in_month(year, month);
  const int64_t first = time::days_from_civil(year, month, 1);
  int day;
  if (n > 0) {
    const int f = weekday_of(first);
    // Second Sunday of March 2024: the 1st is a Friday (5), so 1 + (0 - 5 + 7) % 7 + 7 = 10.
    // Adding 7 first keeps the remainder from going negative.
    day = 1 + (weekday - f + 7) % 7 + 7 * (n - 1);
    if (day > days) return std::nullopt;
  } else {
    const int l = weekday_of(first + days - 1);
    // Last Sunday of October 2024: the 31st is a Thursday (4), so 31 - (4 - 0 + 7) % 7 = 27.
    day = days - (l - weekday + 7) % 7 - 7 * (-n - 1);
    if (day < 1) return std::nullopt;
  }
  return day;
}

}  // namespace tz

std::optional<VTimezone> VTimezone::from_component(const Component& c) {
  if (!equals_ascii_ci(c.name, "VTIMEZONE") || c.children.empty() || c.children.size() > tz::kMaxObservances) return std::nullopt;
  VTimezone zone;
  for (const Component& child : c.children) {
    if (!equals_ascii_ci(child.name, "STANDARD") && !equals_ascii_ci(child.name, "DAYLIGHT")) return std::nullopt;
    auto start_text = child.value("DTSTART");
    if (!start_text) return std::nullopt;
    auto start = time::parse_time(*start_text);
    if (!start || start->utc || start->date_only) return std::nullopt;
    auto from_text = child.value("TZOFFSETFROM"), to_text = child.value("TZOFFSETTO");
    if (!from_text || !to_text) return std::nullopt;
    auto from = tz::parse_utc_offset(*from_text), to = tz::parse_utc_offset(*to_text);
    if (!from || !to) return std::nullopt;
    if (child.get("EXDATE")) return std::nullopt;
    Observance obs;
    obs.offset_from = *from;
    obs.offset_to = *to;
    std::vector<int64_t> onsets{start->seconds};
    for (const Property& rdate : child.all("RDATE")) {
      if (auto kind = rdate.param("VALUE"); kind && !equals_ascii_ci(*kind, "DATE-TIME")) return std::nullopt;
      for (sv piece : split(rdate.value, ',')) {
        if (onsets.size() >= tz::kMaxOnsets) return std::nullopt;
        auto t = time::parse_time(piece);
        if (!t || t->utc || t->date_only) return std::nullopt;
        onsets.push_back(t->seconds);
      }
    }
    if (const Property* rr = child.get("RRULE")) {
      obs.rule = tz::parse_yearly_rule(rr->value, start->seconds);
      if (!obs.rule) return std::nullopt;
    }
    // Onsets are written in the local time in force before the change, so offset_from is the one
    // to subtract. The sort is needed by the binary search in resolve.
    for (int64_t& o : onsets) o = sat_sub(o, obs.offset_from);
    std::sort(onsets.begin(), onsets.end());
    obs.first_onset = onsets.front();
    obs.onsets = std::move(onsets);
    // Taken from the wall time, not the UTC onset, because resolve counts rule years in local time
    // too.
    obs.start_year = year_of(start->seconds);
    zone.observances_.push_back(std::move(obs));
  }
  return zone;
}

int64_t VTimezone::resolve(int64_t t) const {
  if (observances_.empty()) return t;
  // Parsed offsets are under a day, so two days of slack bring in any onset the reading could have
  // reached in UTC.
  const int64_t v = sat_add(t, 172800);
  const Observance* winner = nullptr;
  int64_t best = 0;
  for (const Observance& obs : observances_) {
    std::optional<int64_t> onset;
    auto it = std::upper_bound(obs.onsets.begin(), obs.onsets.end(), v);
    if (it != obs.onsets.begin()) onset = *std::prev(it);
    if (obs.rule) {
      const YearlyRule& r = *obs.rule;
      const int64_t cap = r.until && v >= *r.until ? *r.until : v;
      const int64_t y = year_of(sat_add(cap, obs.offset_from));
      // Goes back from the newest year, eight at most. That is enough for a rule on 29 February
      // even across a skipped leap year: from 1903 it reaches 1896.
      for (int64_t year = y; year >= obs.start_year && year > y - 8; --year) {
        std::optional<int> day;
        if (r.by_day)
          day = tz::nth_weekday_of_month(year, r.month, r.nth, r.weekday);
        else if (r.nth <= tz::days_in_month(year, r.month))
          day = r.nth;
        if (!day) continue;
        const int64_t at = time::days_from_civil(year, r.month, *day) * 86400 + r.time_of_day - obs.offset_from;
        if (at <= cap && at >= obs.first_onset) {
          if (!onset || at > *onset) onset = at;
          break;
        }
      }
    }
    if (onset && (!winner || *onset > best)) {
      winner = &obs;
      best = *onset;
    }
  }
  if (winner) {
    // Readings around a change use offset_from. When clocks go from +0200 to +0100 at 01:00Z,
    // 02:30 occurs twice and the first, 00:30Z, is chosen. When they go from +0100 to +0200 at
    // 01:00Z, 02:30 is skipped and becomes 01:30Z.
    if (sat_sub(t, winner->offset_from) < best || sat_sub(t, winner->offset_to) < best)
      return sat_sub(t, winner->offset_from);
    return sat_sub(t, winner->offset_to);
  }
  // No onset lies at or before the widened reading, so the offset in force before the earliest
  // change applies.
  const Observance* earliest = &observances_.front();
  for (const Observance& obs : observances_)
    if (obs.first_onset < earliest->first_onset) earliest = &obs;
  return sat_sub(t, earliest->offset_from);
}

TzIndex::TzIndex(const Component& root) {
  for (const Component& child : root.children_named("VTIMEZONE")) {
    auto id = child.value("TZID");
    if (!id) continue;
    const sv tzid = trim(*id);
    bool seen = false;
    for (const auto& e : entries_)
      if (e.first == tzid) seen = true;
    if (seen) continue;
    // A zone that could not be read is stored as nullopt, so it still claims its TZID and a later
    // duplicate does not replace it.
    entries_.emplace_back(std::string(tzid), VTimezone::from_component(child));
  }
}

// An exact match beats one that differs in case, even if the exact entry could not be read; the
// answer is then nullptr, as for an unknown TZID. The pointer leads into the index's own storage
// and must not outlive it.
const VTimezone* TzIndex::get(std::string_view tzid) const {
  const sv id = trim(tzid);
  const std::pair<std::string, std::optional<VTimezone>>* found = nullptr;
  for (const auto& e : entries_)
    if (e.first == id) {
      found = &e;
      break;
    }
  if (!found)
    for (const auto& e : entries_)
      if (equals_ascii_ci(e.first, id)) {
        found = &e;
        break;
      }
  return found && found->second ? &*found->second : nullptr;
}

}  // namespace tolvin::ical
