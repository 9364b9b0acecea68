/*
 * Turns the alarms of expanded occurrences into a time-sorted list of firings. The scan expands
 * the calendar over a widened window, notes each refused series, then takes absolute triggers once
 * per series and relative ones once per occurrence. Both kinds go through push_with_repeats, which
 * keeps what falls inside the window. The pointers in each firing lead into the component tree, so
 * the tree must outlive the result.
 */
#include "tolvin/ical/alarm.hpp"

#include <algorithm>

#include "tolvin/ical/time.hpp"

namespace tolvin::ical::alarm {

namespace {

// The first parameter of that name decides: if it has no values the answer is nullopt, and a later
// one of the same name is not tried.
std::optional<std::string_view> first_value(const std::vector<Param>& params, std::string_view name) {
  for (const Param& p : params) {
    if (!equals_ascii_ci(p.name, name)) continue;
    if (p.values.empty()) return std::nullopt;
    return std::string_view(p.values.front());
  }
  return std::nullopt;
}

// The first 32 VALARM children of a component.
std::vector<const Component*> alarms_of(const Component& c) {
  std::vector<const Component*> out;
  for (const Component& a : c.children_named("VALARM")) {
    if (out.size() == kMaxAlarms) break;
    out.push_back(&a);
  }
  return out;
}

// The end is excluded, so a firing on the border of two adjoining windows belongs only to the
// later one.
bool in_window(int64_t t, int64_t start, int64_t end) { return start <= t && t < end; }

// Past the limit a firing is dropped silently. Sorting comes later, so a full list may lack an
// earlier firing; RootScan::earliest reads a full list as the sign to halve its window.
void push(std::vector<Firing>& firings, const Firing& f) {
  if (firings.size() < kMaxFirings) firings.push_back(f);
}

}  // namespace

Action parse_action(std::optional<std::string_view> text) {
  if (!text) return Action::Other;
  const std::string_view t = trim(*text);
  if (equals_ascii_ci(t, "EMAIL")) return Action::Email;
  if (equals_ascii_ci(t, "DISPLAY")) return Action::Display;
  if (equals_ascii_ci(t, "AUDIO")) return Action::Audio;
  if (equals_ascii_ci(t, "PROCEDURE")) return Action::Procedure;
  return Action::Other;
}

bool is_absolute(const std::vector<Param>& params) {
  auto v = first_value(params, "VALUE");
  return v && equals_ascii_ci(*v, "DATE-TIME");
}

void push_with_repeats(const Component& alarm, const Component& occurrence, int64_t trigger, int64_t occurrence_start,
                       std::vector<Firing>& firings, int64_t start, int64_t end) {
  const Action action = parse_action(alarm.value("ACTION"));
  const Firing first{&alarm, &occurrence, trigger, occurrence_start, action};
  if (in_window(trigger, start, end)) push(firings, first);
  // "+3" gives 3 and 100 is cut to 24, but a value that is not plain digits or is above 4294967295
  // gives no repetitions.
  uint64_t count = 0;
  if (auto r = alarm.value("REPEAT")) {
    std::string_view s = trim(*r);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (auto n = time::digits(s); n && *n <= 0xFFFFFFFFLL) count = std::min<uint64_t>(*n, kMaxRepeats);
  }
  const auto d = alarm.value("DURATION");
  const auto interval = d ? time::parse_duration(*d) : std::nullopt;
  if (!interval || *interval < 1) return;
  // Trigger 1000, REPEAT 2 and PT5M add 1300 and 1600, each tested by itself, so repetitions can
  // fall inside the window when the trigger lies before it.
  for (uint64_t k = 1; k <= count; ++k) {
    const int64_t t = sat_add(trigger, sat_mul(static_cast<int64_t>(k), *interval));
    if (in_window(t, start, end)) push(firings, {&alarm, &occurrence, t, occurrence_start, action});
  }
}

Scan scan(const TzIndex& tz, const Component& root, int64_t start, int64_t end, uint64_t& budget) {
  Scan out;
  if (start >= end) return out;
  // An occurrence outside the window can still have its trigger inside: one starting a day after
  // the end with -P2D fires a day before the end.
  const std::vector<Series> series = expand_calendar(tz, root, sat_sub(start, kReach), sat_add(end, kReach), budget);
  for (const Series& s : series) {
    if (const auto* e = std::get_if<RecurError>(&s.outcome)) {
      auto uid = s.main->uid();
      out.refused.emplace_back(uid ? std::string(*uid) : std::string(), *e);
      continue;
    }
    for (const Component* a : alarms_of(*s.main)) {
      const Property* trigger = a->get("TRIGGER");
      if (!trigger || !is_absolute(trigger->params)) continue;
      auto t = time::parse_time(trigger->value);
      if (!t || !t->utc || t->date_only) continue;
      push_with_repeats(*a, *s.main, t->seconds, t->seconds, out.firings, start, end);
    }
    for (const Occurrence& o : std::get<std::vector<Occurrence>>(s.outcome)) {
      for (const Component* a : alarms_of(*o.component)) {
        const Property* trigger = a->get("TRIGGER");
        if (!trigger || is_absolute(trigger->params)) continue;
        auto offset = time::parse_duration(trigger->value);
        if (!offset) continue;
        auto related = first_value(trigger->params, "RELATED");
        const int64_t base = related && equals_ascii_ci(*related, "END") ? o.end : o.start;
        const int64_t at = sat_add(*offset, base);
        // The distance is measured from the start even for RELATED=END.
        if (at < sat_sub(o.start, kReach) || at > sat_add(o.start, kReach)) continue;
        push_with_repeats(*a, *o.component, at, o.start, out.firings, start, end);
      }
      // Leaves only this series; the outer loop goes on so that later refusals are still recorded.
      if (out.firings.size() > kMaxFirings - 1) break;
    }
  }
  std::stable_sort(out.firings.begin(), out.firings.end(), [](const Firing& a, const Firing& b) { return a.at < b.at; });
  return out;
}

}  // namespace tolvin::ical::alarm
