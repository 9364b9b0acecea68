/*
 * Expands calendar events into the occurrences that touch a time window. For each event the start
 * and length are read first, then the rule is walked on the wall clock, extra dates are merged in,
 * and the zone is applied to each reading before excluded and overridden ones are dropped. Working
 * on wall readings keeps a 09:00 event at 09:00 when the zone's offset changes. Helpers signal
 * failure by throwing Refused, which the outward functions catch and hand back as a RecurError
 * value. One work budget is passed by reference through everything, so what one series spends is
 * gone for the next.
 */
#include "tolvin/ical/recur.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace tolvin::ical {

namespace {

using sv = std::string_view;
using recur::ByDayEntry;
using recur::Freq;
using recur::kMaxListEntries;
using recur::RRule;

// A refusal inside the expansion of one series.
struct Refused {
  RecurError reason;
};

// The check comes before the decrement, so the counter cannot wrap below zero. With a budget of 3,
// three calls pass and the fourth throws.
void take_unit(uint64_t& budget) {
  if (budget == 0) throw Refused{RecurError::Exhausted};
  --budget;
}

// One leading plus is allowed; a minus fails because time::digits takes digits alone. The range
// test precedes the cast, so 4294967296 is refused instead of becoming 0.
std::optional<uint32_t> unsigned_number(sv s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto v = time::digits(s);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int32_t> signed_number(sv s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  auto v = time::digits(s);
  if (!v) return std::nullopt;
  // time::digits yields no negative values, so this negation cannot overflow.
  const int64_t n = negative ? -*v : *v;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(n);
}

// Throws instead of returning an error, so a caller needs a handler for Refused, as RRule::parse
// has. One blank or bad item refuses the whole list. Items are appended in written order with
// duplicates kept; the size test before each push keeps out within kMaxListEntries.
template <class T, class Item>
void read_list(sv value, std::vector<T>& out, Item&& item) {
  for (sv raw : split(value, ',')) {
    if (out.size() >= kMaxListEntries) throw Refused{RecurError::Malformed};
    const sv piece = trim(raw);
    if (piece.empty()) throw Refused{RecurError::Malformed};
    auto v = item(piece);
    if (!v) throw Refused{RecurError::Malformed};
    out.push_back(*v);
  }
}

// A positive lo bounds the signed value, while lo of 0 bounds the magnitude and so admits
// negatives. Thus ranged(1, 12, false) takes 1 to 12, and ranged(0, 31, false) takes -31 to -1 and
// 1 to 31.
auto ranged(int32_t lo, int32_t hi, bool zero_ok) {
  return [=](sv s) -> std::optional<int32_t> {
    auto v = signed_number(s);
    if (!v) return std::nullopt;
    // Widened first: the negative of the smallest int32 does not fit one.
    const int64_t a = *v < 0 ? -int64_t{*v} : *v;
    if (!zero_ok && *v == 0) return std::nullopt;
    if (lo > 0 ? (*v < lo || *v > hi) : a > hi) return std::nullopt;
    return v;
  };
}

// The weekday is the last two bytes and whatever precedes it is the ordinal: "-1FR" gives weekday
// 5 with ordinal -1, while "MO" leaves the ordinal unset, which later means every Monday of the
// period.
std::optional<ByDayEntry> by_day_item(sv s) {
  if (s.size() < 2) return std::nullopt;
  // The cut below counts bytes, so it relies on one byte per character.
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  auto wd = recur::weekday_code(s.substr(s.size() - 2));
  if (!wd) return std::nullopt;
  ByDayEntry e;
  e.weekday = *wd;
  const sv ord = s.substr(0, s.size() - 2);
  if (!ord.empty()) {
    auto n = signed_number(ord);
    if (!n || *n == 0 || *n > 53 || *n < -53) return std::nullopt;
    e.ordinal = *n;
  }
  return e;
}

int64_t day_number(int64_t y, int64_t m, int64_t d) { return time::days_from_civil(y, m, d); }

// Ordinals are ignored here. That holds for the callers because RRule::parse refuses ordinals with
// daily and weekly rules and beside BYMONTHDAY.
bool has_weekday(const std::vector<ByDayEntry>& by_day, int wd) {
  for (const auto& e : by_day)
    if (e.weekday == wd) return true;
  return false;
}

template <class T>
bool contains(const std::vector<T>& v, T x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The trimmed first value of the property's first TZID parameter.
std::optional<sv> tzid_of(const Property& p) {
  auto v = p.param("TZID");
  if (!v) return std::nullopt;
  return trim(*v);
}

// A moment in seconds, read on the series' wall clock unless z is set. Equality includes z, so a
// local and a Z reading with the same number stay distinct when expand removes duplicates.
struct Reading {
  int64_t wall = 0;
  bool z = false;  // an RDATE value with Z: an instant already
  bool operator<(const Reading& o) const { return wall != o.wall ? wall < o.wall : (!z && o.z); }
  bool operator==(const Reading& o) const = default;
};

// Instants in seconds. span_of keeps end at or after start, and in_window treats equal ends as a
// point in time.
struct Span {
  int64_t start, end;
};

// The start by the zone's rules (a start in a skipped hour moves on by the
// gap, one in a repeated hour takes the first instant); the end the nominal
// days later on the wall clock, then the exact seconds later.
Span span_of(const recur::Plan& plan, const Reading& r) {
  Span s;
  const int64_t days = sat_mul(plan.nominal_days, 86400);
  if (plan.zone && !r.z) {
    s.start = plan.zone->resolve(r.wall);
    // The wall reading moves by the nominal days, not the instant, so a one-day event across a
    // skipped hour lasts 23 hours.
    s.end = days == 0 ? s.start : plan.zone->resolve(sat_add(r.wall, days));
  } else {
    // With no zone, or for a Z reading, the number serves as the instant directly and each nominal
    // day is a plain 86400 seconds.
    s.start = r.wall;
    s.end = sat_add(r.wall, days);
  }
  s.end = sat_add(s.end, plan.exact);
  if (s.end < s.start) s.end = s.start;
  return s;
}

// For an event with length, merely touching an edge does not count: 100 to 200 is outside the
// window 200 to 300. A window of zero length includes both ends of the event, so 200 to 200 does
// hit it. An event of zero length is tested against the window with both edges included.
bool in_window(const Span& s, int64_t ws, int64_t we) {
  if (s.start < s.end) {
    if (ws == we) return s.start <= ws && ws <= s.end;
    return s.start < we && ws < s.end;
  }
  return ws <= s.start && s.start <= we;
}

// Compares an excluded or overridden value with a reading in the value's own terms. A bare date
// covers any reading on that day, a Z value is held against the resolved instant, and a local
// value against the wall reading. With a zone two hours ahead of UTC, a 09:00 reading is matched
// by both T090000 and T070000Z.
bool matches(const TimeValue& x, const Reading& r, int64_t start_instant) {
  if (x.date_only) return time::floor_div(x.seconds, 86400) == time::floor_div(r.wall, 86400);
  if (r.z) return x.utc && x.seconds == start_instant;
  return x.utc ? x.seconds == start_instant : x.seconds == r.wall;
}

// Turns a returned error back into a throw, so expand can use results directly; expand_series
// holds the handler.
template <class T>
T unwrap(Refusable<T> v) {
  if (auto* e = std::get_if<RecurError>(&v)) throw Refused{*e};
  return std::move(std::get<T>(v));
}

// The walk of the rule: the kept wall-clock readings.
std::vector<Reading> walk(const RRule& rule, const recur::Plan& plan, int64_t ws, int64_t we, uint64_t& budget) {
  std::vector<Reading> kept;
  // An occurrence that begins before the window may still reach into it, so the lower bound moves
  // back by the duration. The margin on both sides is there because readings are wall-clock
  // numbers while the window is in instants; expand makes the exact test later.
  const int64_t lo = sat_sub(sat_sub(ws, recur::kWalkMargin), plan.duration);
  const int64_t hi = sat_add(we, recur::kWalkMargin);
  const int64_t d0 = time::floor_div(plan.start, 86400);
  // Flooring the day keeps this within 0 to 86399 for starts before 1970 too.
  const int64_t tod = plan.start - d0 * 86400;
  const itip::CivilDate c0 = itip::civil_from_days(d0);
  const int w0 = tz::weekday_of(d0);
  const int start_day = static_cast<int>(c0.day);

  // The period: a day (Daily, Weekly: the week's first day), a month index
  // (year * 12 + month - 1) or a year.
  int64_t period = 0;
  switch (rule.freq) {
    case Freq::Daily: period = d0; break;
    // Steps back to the latest week start on or before the first day. A Wednesday (3) with a
    // Monday week start (1) goes back 2 days, a Sunday (0) goes back 6; adding 7 keeps the
    // remainder from going negative.
    case Freq::Weekly: period = d0 - (w0 - rule.wkst + 7) % 7; break;
    case Freq::Monthly: period = c0.year * 12 + c0.month - 1; break;
    case Freq::Yearly: period = c0.year; break;
  }
  const int64_t interval = rule.interval;
  // Without COUNT the walk can jump close to the window. It jumps by whole intervals so the rule
  // stays in phase: from day 100 with interval 3 and a target of day 110, k is 3 and the walk
  // resumes at day 109. With COUNT it must begin at the start, since earlier occurrences use up
  // the count.
  if (!rule.count) {
    const int64_t dl = time::floor_div(lo, 86400);
    const itip::CivilDate cl = itip::civil_from_days(dl);
    int64_t k;
    switch (rule.freq) {
      case Freq::Daily:
        k = std::max<int64_t>(0, time::floor_div(dl - period, interval));
        period += k * interval;
        break;
      case Freq::Weekly:
        k = std::max<int64_t>(0, time::floor_div(dl - period, 7 * interval));
        period += 7 * k * interval;
        break;
      case Freq::Monthly:
        k = std::max<int64_t>(0, time::floor_div(cl.year * 12 + cl.month - 1 - period, interval));
        period += k * interval;
        break;
      case Freq::Yearly:
        k = std::max<int64_t>(0, time::floor_div(cl.year - period, interval));
        period += k * interval;
        break;
    }
  }

  uint64_t emitted = 0;
  std::vector<int64_t> days;
  for (;;) {
    // Charged for each period even when it yields no day, so a rule that matches nothing still
    // runs into the budget.
    take_unit(budget);
    int64_t first_day = 0, year = 0;
    int month = 1;
    switch (rule.freq) {
      case Freq::Daily:
      case Freq::Weekly: {
        first_day = period;
        const itip::CivilDate c = itip::civil_from_days(period);
        year = c.year;
        month = static_cast<int>(c.month);
        break;
      }
      case Freq::Monthly:
        year = time::floor_div(period, 12);
        month = static_cast<int>(period - year * 12 + 1);
        first_day = day_number(year, month, 1);
        break;
      case Freq::Yearly:
        year = period;
        // The 0 is a placeholder; the year test just below ends the loop before it matters.
        first_day = year > 9999 ? 0 : day_number(year, 1, 1);
        break;
    }
    // first_day is the earliest day this period can yield, so once it lies past hi no later period
    // can matter. The year cap ends an endless rule even when the window is open-ended.
    if (year > 9999 || sat_add(sat_mul(first_day, 86400), tod) > hi) break;

    days.clear();
    // RRule::month_days reports failure by value, and this wrapper rethrows it so the walk stops
    // at once. It appends to days, which lets the yearly branch gather several months.
    auto month_days = [&](int64_t y, int m) {
      if (auto e = rule.month_days(y, m, start_day, days, budget)) throw Refused{*e};
    };
    switch (rule.freq) {
      case Freq::Daily: {
        take_unit(budget);
        const itip::CivilDate c = itip::civil_from_days(period);
        bool ok = rule.by_month.empty() || contains(rule.by_month, static_cast<int32_t>(c.month));
        if (ok && !rule.by_month_day.empty()) {
          const int len = tz::days_in_month(c.year, static_cast<int>(c.month));
          bool any = false;
          // Negative values count from the month's end: in a 30-day month -1 is day 30, and -31
          // comes to 0 and matches nothing.
          for (int32_t v : rule.by_month_day)
            if ((v >= 1 ? v : len + 1 + v) == c.day) any = true;
          ok = any;
        }
        if (ok && !rule.by_day.empty()) ok = has_weekday(rule.by_day, tz::weekday_of(period));
        if (ok) days.push_back(period);
        break;
      }
      case Freq::Weekly:
        for (int i = 0; i < 7; ++i) {
          take_unit(budget);
          const int64_t d = period + i;
          // Tested for each day, not once for the week, because a week can straddle two months.
          if (!rule.by_month.empty() &&
              !contains(rule.by_month, static_cast<int32_t>(itip::civil_from_days(d).month)))
            continue;
          const int wd = tz::weekday_of(d);
          if (rule.by_day.empty() ? wd == w0 : has_weekday(rule.by_day, wd)) days.push_back(d);
        }
        break;
      case Freq::Monthly:
        if (rule.by_month.empty() || contains(rule.by_month, static_cast<int32_t>(month))) month_days(year, month);
        break;
      case Freq::Yearly: {
        bool ordinals = false;
        for (const auto& e : rule.by_day) ordinals = ordinals || e.ordinal.has_value();
        // Decides what an ordinal counts within. With BYMONTH the work goes to month_days, so 1MO
        // is the first Monday of each listed month; with BYDAY ordinals alone, it is counted over
        // the whole year further down.
        if (!rule.by_month.empty()) {
          for (int32_t m : rule.by_month) month_days(year, m);
        } else if (!rule.by_month_day.empty() || (!rule.by_day.empty() && !ordinals)) {
          for (int m = 1; m <= 12; ++m) month_days(year, m);
        } else if (!rule.by_day.empty()) {
          const int64_t jan1 = day_number(year, 1, 1), dec31 = day_number(year, 12, 31);
          for (const auto& e : rule.by_day) {
            take_unit(budget);
            if (!e.ordinal) {
              for (int64_t d = jan1 + (e.weekday - tz::weekday_of(jan1) + 7) % 7; d <= dec31; d += 7) {
                take_unit(budget);
                days.push_back(d);
              }
            } else if (*e.ordinal > 0) {
              // If 1 January is a Wednesday, the first Monday is 5 days on, 6 January, and 20MO is
              // 133 days after that. An ordinal that runs past the year's end gives no day.
              const int64_t d = jan1 + (e.weekday - tz::weekday_of(jan1) + 7) % 7 + 7 * (*e.ordinal - 1);
              if (d <= dec31) days.push_back(d);
            } else {
              // Mirrors the forward case from 31 December: if that is a Wednesday, -1FR is 5 days
              // earlier, 26 December.
              const int64_t d = dec31 - (tz::weekday_of(dec31) - e.weekday + 7) % 7 - 7 * (-*e.ordinal - 1);
              if (d >= jan1) days.push_back(d);
            }
          }
        } else {
          // With no BY parts the start's own month and day repeat, so a 29 February start yields
          // nothing in a common year.
          month_days(year, static_cast<int>(c0.month));
        }
        break;
      }
    }
    // Lists may name one day twice, as 31 and -1 do in a 31-day month, and need not be in order.
    // BYSETPOS and COUNT below both depend on distinct, ascending days.
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    // Positions pick from the period's full set, including days before the start, which are
    // dropped later. With 21 days, 1 takes index 0 and -1 takes index 20; a position beyond the
    // set is ignored.
    if (!rule.by_set_pos.empty()) {
      std::vector<int64_t> taken;
      const int64_t n = static_cast<int64_t>(days.size());
      for (int32_t p : rule.by_set_pos) {
        const int64_t pos = p > 0 ? p - 1 : n + p;
        if (pos >= 0 && pos < n) taken.push_back(days[pos]);
      }
      std::sort(taken.begin(), taken.end());
      taken.erase(std::unique(taken.begin(), taken.end()), taken.end());
      days = std::move(taken);
    }
    for (int64_t d : days) {
      const int64_t c = sat_add(sat_mul(d, 86400), tod);
      // Dropped days do not use up COUNT. The start itself is emitted only if the rule produces
      // it.
      if (c < plan.start) continue;
      // Checked before the increment, so COUNT=2 emits two and returns at the third candidate.
      if (rule.count && emitted == *rule.count) return kept;
      // The limit is inclusive in all three forms. A bare date admits the whole of that day, a Z
      // value is compared with the candidate's resolved instant, and a local value with its wall
      // reading.
      if (rule.until) {
        const TimeValue& u = *rule.until;
        if (u.date_only) {
          if (time::floor_div(c, 86400) > time::floor_div(u.seconds, 86400)) return kept;
        } else if (u.utc) {
          if ((plan.zone ? plan.zone->resolve(c) : c) > u.seconds) return kept;
        } else if (c > u.seconds) {
          return kept;
        }
      }
      if (c > hi) return kept;
      // Counting must precede the lower-bound test: with COUNT=5 and two occurrences before lo, at
      // most three are kept.
      ++emitted;
      if (c < lo) continue;
      // Refuses the series instead of handing back a shortened list.
      if (kept.size() == recur::kMaxOccurrences) throw Refused{RecurError::Exhausted};
      kept.push_back({c, false});
    }
    int64_t next;
    const int64_t step = rule.freq == Freq::Weekly ? 7 * interval : interval;
    if (__builtin_add_overflow(period, step, &next)) break;
    period = next;
  }
  return kept;
}

// Overrides are handled first, since their RECURRENCE-ID values must be known before the series'
// own readings are filtered. Any refusal along the way discards the whole series.
std::vector<Occurrence> expand(const TzIndex& tz, const Component& main, const std::vector<const Component*>& overrides,
                               int64_t ws, int64_t we, uint64_t& budget) {
  take_unit(budget);
  const recur::Plan plan = unwrap(recur::Plan::read(tz, main));
  std::optional<sv> start_tzid;
  if (const Property* p = main.get("DTSTART")) start_tzid = tzid_of(*p);

  std::vector<Occurrence> out;
  auto append = [&](const Component* c, const Span& s) {
    if (out.size() == recur::kMaxOccurrences) throw Refused{RecurError::Exhausted};
    out.push_back({c, s.start, s.end});
  };

  std::vector<TimeValue> overridden;
  for (const Component* o : overrides) {
    take_unit(budget);
    const Property* rid = o->get("RECURRENCE-ID");
    if (!rid) continue;
    if (rid->param("RANGE")) throw Refused{RecurError::Unmodelled};
    auto value = time::parse_time(rid->value);
    if (!value) throw Refused{RecurError::Malformed};
    // Recorded before the window test, so an instance moved out of the window still removes its
    // original slot.
    overridden.push_back(*value);
    const recur::Plan own = unwrap(recur::Plan::read(tz, *o));
    // The replacement uses its own start, zone and length, and none of the main event's.
    const Span s = span_of(own, {own.start, false});
    if (in_window(s, ws, we)) append(o, s);
  }

  // Zones are passed along so that a list written in another zone becomes instants, which matches
  // can compare.
  const std::vector<TimeValue> exdates = unwrap(recur::read_date_list(main, "EXDATE", start_tzid, &tz));

  std::vector<Reading> readings;
  const Property* rrule = nullptr;
  for (const Property& p : main.all("RRULE")) {
    if (rrule) throw Refused{RecurError::Unmodelled};
    rrule = &p;
  }
  if (!rrule) {
    readings.push_back({plan.start, false});
  } else {
    const RRule rule = unwrap(RRule::parse(rrule->value));
    readings = walk(rule, plan, ws, we, budget);
  }

  // Added after the walk, so these dates do not use up COUNT. The sort and unique that follow fold
  // a date that repeats a rule date into one occurrence.
  for (const TimeValue& v : unwrap(recur::read_date_list(main, "RDATE", start_tzid))) {
    take_unit(budget);
    readings.push_back({v.seconds, v.utc});
  }
  std::sort(readings.begin(), readings.end());
  readings.erase(std::unique(readings.begin(), readings.end()), readings.end());

  for (const Reading& r : readings) {
    take_unit(budget);
    const Span s = span_of(plan, r);
    bool skip = false;
    for (const TimeValue& x : overridden) skip = skip || matches(x, r, s.start);
    for (const TimeValue& x : exdates) skip = skip || matches(x, r, s.start);
    if (skip || !in_window(s, ws, we)) continue;
    append(&main, s);
  }
  // Being stable, the sort leaves entries with equal start and end in the order appended,
  // replacements ahead of the series' own.
  std::stable_sort(out.begin(), out.end(), [](const Occurrence& a, const Occurrence& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  return out;
}

}  // namespace

std::string_view recur_error_name(RecurError e) {
  switch (e) {
    case RecurError::NoStart: return "NoStart";
    case RecurError::Unmodelled: return "Unmodelled";
    case RecurError::Malformed: return "Malformed";
    case RecurError::UnresolvableZone: return "UnresolvableZone";
    case RecurError::Exhausted: return "Exhausted";
  }
  return "Malformed";
}

namespace recur {

// Numbers run from 0 for Sunday to 6 for Saturday. The walk subtracts these from tz::weekday_of
// results, so the two numberings must agree.
std::optional<int> weekday_code(std::string_view text) {
  static constexpr sv kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::string up = ascii_upper(trim(text));
  for (int i = 0; i < 7; ++i)
    if (up == kCodes[i]) return i;
  return std::nullopt;
}

// Parts may come in any order, so checks that involve two parts wait until the loop is done.
// Unmodelled marks a rule that is understood or unknown but not expanded here, Malformed one that
// breaks the syntax or limits. Blank parts, such as after a trailing semicolon, are skipped.
Refusable<RRule> RRule::parse(std::string_view text) {
  try {
    RRule r;
    bool freq = false;
    std::vector<std::string> seen;
    for (sv raw : split(text, ';')) {
      const sv piece = trim(raw);
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      if (eq == sv::npos) return RecurError::Malformed;
      const std::string key = ascii_upper(trim(piece.substr(0, eq)));
      const sv value = trim(piece.substr(eq + 1));
      // Without this a repeated BYMONTH would append to the first list, and a repeated COUNT would
      // silently replace it.
      if (contains(seen, key)) return RecurError::Malformed;
      seen.push_back(key);
      if (key == "FREQ") {
        const std::string f = ascii_upper(value);
        if (f == "DAILY") r.freq = Freq::Daily;
        else if (f == "WEEKLY") r.freq = Freq::Weekly;
        else if (f == "MONTHLY") r.freq = Freq::Monthly;
        else if (f == "YEARLY") r.freq = Freq::Yearly;
        else if (f == "HOURLY" || f == "MINUTELY" || f == "SECONDLY") return RecurError::Unmodelled;
        else return RecurError::Malformed;
        freq = true;
      } else if (key == "INTERVAL") {
        auto n = unsigned_number(value);
        // walk divides and steps by the interval, so zero would divide by zero or never advance.
        if (!n || *n < 1 || *n > 1000) return RecurError::Malformed;
        r.interval = *n;
      } else if (key == "COUNT") {
        auto n = unsigned_number(value);
        if (!n || *n < 1) return RecurError::Malformed;
        r.count = *n;
      } else if (key == "UNTIL") {
        auto t = time::parse_time(value);
        if (!t) return RecurError::Malformed;
        r.until = *t;
      } else if (key == "WKST") {
        auto w = weekday_code(value);
        if (!w) return RecurError::Malformed;
        r.wkst = *w;
      } else if (key == "BYMONTH") {
        read_list(value, r.by_month, ranged(1, 12, false));
      } else if (key == "BYMONTHDAY") {
        read_list(value, r.by_month_day, ranged(0, 31, false));
      } else if (key == "BYSETPOS") {
        read_list(value, r.by_set_pos, ranged(0, 366, false));
      } else if (key == "BYDAY") {
        read_list(value, r.by_day, by_day_item);
      } else {
        // Ignoring a part would give wrong dates, so an unfamiliar one refuses the rule.
        return RecurError::Unmodelled;
      }
    }
    if (!freq) return RecurError::Malformed;
    if (r.count && r.until) return RecurError::Malformed;
    // The weekly branch of walk does not consult BYMONTHDAY, so accepting it here would drop the
    // restriction unnoticed.
    if (r.freq == Freq::Weekly && !r.by_month_day.empty()) return RecurError::Unmodelled;
    bool ordinal = false;
    for (const auto& e : r.by_day) ordinal = ordinal || e.ordinal.has_value();
    if (ordinal && (r.freq == Freq::Daily || r.freq == Freq::Weekly)) return RecurError::Malformed;
    if (ordinal && !r.by_month_day.empty()) return RecurError::Unmodelled;
    if (!r.by_set_pos.empty() && r.by_month.empty() && r.by_month_day.empty() && r.by_day.empty())
      return RecurError::Malformed;
    return r;
  } catch (const Refused& e) {
    return e.reason;
  }
}

// Appends day numbers without clearing, sorting or removing duplicates; walk does that. BYMONTHDAY
// leads with BYDAY as a filter on it, then BYDAY alone, then the start's day. An empty result
// means success, and days already appended remain in out after a failure.
std::optional<RecurError> RRule::month_days(int64_t year, int month, int start_day, std::vector<int64_t>& out,
                                            uint64_t& budget) const {
  try {
    const int len = tz::days_in_month(year, month);
    const int64_t first = day_number(year, month, 1);
    if (!by_month_day.empty()) {
      for (int32_t v : by_month_day) {
        take_unit(budget);
        const int64_t day = v > 0 ? v : len + 1 + v;
        // A day the month lacks is left out, not moved: 31 gives nothing in April.
        if (day < 1 || day > len) continue;
        if (!by_day.empty() && !has_weekday(by_day, tz::weekday_of(first + day - 1))) continue;
        out.push_back(first + day - 1);
      }
    } else if (!by_day.empty()) {
      for (const auto& e : by_day) {
        take_unit(budget);
        if (e.ordinal) {
          // Gives nothing when the month has no such weekday, for instance a fifth Friday.
          if (auto day = tz::nth_weekday_of_month(year, month, *e.ordinal, e.weekday)) out.push_back(first + *day - 1);
        } else {
          // If the 1st is a Wednesday (3) and Monday (1) is wanted, the offset is 5, so the days
          // are the 6th, 13th, 20th and 27th.
          for (int64_t d = first + (e.weekday - tz::weekday_of(first) + 7) % 7; d < first + len; d += 7) {
            take_unit(budget);
            out.push_back(d);
          }
        }
      }
    } else {
      take_unit(budget);
      if (start_day <= len) out.push_back(first + start_day - 1);
    }
    return std::nullopt;
  } catch (const Refused& e) {
    return e.reason;
  }
}

// Splits the length into nominal days, which follow the wall clock, and exact seconds, which do
// not. DTEND wins over DURATION; with neither, a date-only start lasts one day and a timed one has
// no length. A TZID on a Z start is not looked up.
Refusable<Plan> Plan::read(const TzIndex& tz, const Component& c) {
  const Property* dtstart = c.get("DTSTART");
  if (!dtstart) return RecurError::NoStart;
  auto start = time::parse_time(dtstart->value);
  if (!start) return RecurError::Malformed;
  Plan plan;
  plan.start = start->seconds;
  if (!start->utc) {
    if (auto id = dtstart->param("TZID")) {
      plan.zone = tz.get(*id);
      if (!plan.zone) return RecurError::UnresolvableZone;
    }
  }
  const int64_t start_instant = plan.zone ? plan.zone->resolve(start->seconds) : start->seconds;
  if (const Property* dtend = c.get("DTEND")) {
    auto end = time::parse_time(dtend->value);
    if (!end) return RecurError::Malformed;
    const auto start_id = tzid_of(*dtstart), end_id = tzid_of(*dtend);
    int64_t end_instant;
    if (start_id == end_id) {
      end_instant = plan.zone && !end->utc ? plan.zone->resolve(end->seconds) : end->seconds;
    } else {
      // DTEND in a zone of its own (a flight): each end carries its TZID,
      // or Z; a floating one among zoned ones, or a TZID the calendar does
      // not define, is not modelled.
      const bool start_known = start->utc || start_id.has_value();
      const VTimezone* end_zone = end->utc || !end_id ? nullptr : tz.get(*end_id);
      if (!start_known || (!end->utc && !end_zone)) return RecurError::Unmodelled;
      end_instant = end_zone ? end_zone->resolve(end->seconds) : end->seconds;
    }
    // Two bare dates give whole days, so 1 to 3 January is 2. Otherwise the length is the elapsed
    // time between the resolved instants. An end before the start counts as zero.
    if (start->date_only && end->date_only)
      plan.nominal_days = std::max<int64_t>(0, time::floor_div(sat_sub(end->seconds, start->seconds), 86400));
    else
      plan.exact = std::max<int64_t>(0, sat_sub(end_instant, start_instant));
  } else if (auto d = c.value("DURATION")) {
    auto parts = time::parse_duration_parts(*d);
    if (!parts) return RecurError::Malformed;
    // Both parts carry the same sign, so a negative duration fails this test and leaves a zero
    // length.
    if (parts->days >= 0 && parts->seconds >= 0) {
      plan.nominal_days = parts->days;
      plan.exact = parts->seconds;
    }
  } else {
    plan.nominal_days = start->date_only ? 1 : 0;
  }
  // Counts each nominal day as 86400 seconds; walk uses it to decide how far before the window to
  // begin.
  plan.duration = sat_add(sat_mul(plan.nominal_days, 86400), plan.exact);
  return plan;
}

// Values in the start's zone, or without a TZID, stay wall readings. The entry limit covers all
// properties of the name together, and TZIDs are compared exactly, including case.
Refusable<std::vector<TimeValue>> read_date_list(const Component& c, std::string_view name,
                                                 std::optional<std::string_view> start_tzid, const TzIndex* zones) {
  std::vector<TimeValue> out;
  for (const Property& p : c.all(name)) {
    if (auto kind = p.param("VALUE"); kind && !equals_ascii_ci(*kind, "DATE") && !equals_ascii_ci(*kind, "DATE-TIME"))
      return RecurError::Unmodelled;
    const VTimezone* foreign = nullptr;
    if (auto id = tzid_of(p); id && (!start_tzid || *id != *start_tzid)) {
      foreign = zones ? zones->get(*id) : nullptr;
      if (!foreign) return RecurError::Unmodelled;
    }
    for (sv piece : split(p.value, ',')) {
      if (out.size() >= kMaxListEntries) return RecurError::Malformed;
      auto v = time::parse_time(piece);
      if (!v) return RecurError::Malformed;
      // Once resolved the value is marked as UTC, so later comparisons go by instant. Bare dates
      // and Z values are left alone, since a zone does not shift them here.
      if (foreign && !v->utc && !v->date_only) *v = TimeValue{foreign->resolve(v->seconds), true, false};
      out.push_back(*v);
    }
  }
  return out;
}

}  // namespace recur

// Only Refused is turned into a value; other exceptions pass through. Budget spent before a
// refusal is not given back.
Refusable<std::vector<Occurrence>> expand_series(const TzIndex& tz, const Component& main,
                                                 const std::vector<const Component*>& overrides, int64_t window_start,
                                                 int64_t window_end, uint64_t& budget) {
  try {
    return expand(tz, main, overrides, window_start, window_end, budget);
  } catch (const Refused& e) {
    return e.reason;
  }
}

// Two passes are needed because an override may stand before its main event. Results follow the
// order of events in root, and one refused series does not stop the others. The collected pointers
// refer into root, so it has to outlive their use.
std::vector<Series> expand_calendar(const TzIndex& tz, const Component& root, int64_t window_start,
                                    int64_t window_end, uint64_t& budget) {
  std::vector<const Component*> events;
  for (const Component& c : root.children_named("VEVENT")) events.push_back(&c);
  auto uid_of = [](const Component* c) -> std::string {
    auto v = c->value("UID");
    return v ? std::string(trim(*v)) : std::string();
  };
  std::map<std::string, const Component*> mains;
  std::map<std::string, std::vector<const Component*>> overrides;
  for (const Component* e : events) {
    const std::string uid = uid_of(e);
    if (uid.empty()) continue;
    // emplace keeps the first main event for a UID; a later one with the same UID is expanded
    // below on its own, without overrides.
    if (e->get("RECURRENCE-ID"))
      overrides[uid].push_back(e);
    else
      mains.emplace(uid, e);
  }
  std::vector<Series> out;
  for (const Component* e : events) {
    const std::string uid = uid_of(e);
    auto main = uid.empty() ? mains.end() : mains.find(uid);
    if (main != mains.end()) {
      // Already covered by the main event's series, so expanding it again would report it twice.
      if (e->get("RECURRENCE-ID")) continue;
      if (main->second == e) {
        out.push_back({e, expand_series(tz, *e, overrides[uid], window_start, window_end, budget)});
        continue;
      }
    }
    // Reached by events without a UID, repeated main events, and overrides whose main event is
    // absent; each stands as a series of its own.
    out.push_back({e, expand_series(tz, *e, {}, window_start, window_end, budget)});
  }
  return out;
}

}  // namespace tolvin::ical
