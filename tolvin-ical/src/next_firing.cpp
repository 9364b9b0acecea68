#include "tolvin/ical/next_firing.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/ical/alarm.hpp"
#include "tolvin/ical/ical.hpp"
#include "tolvin/ical/time.hpp"
#include "tolvin/ical/tz.hpp"

namespace tolvin::ical {

namespace alarms {

namespace {

using namespace tolvin::ical;

// The window the scan is run over at a time. The expansion reaches 366 days
// beyond each end and keeps at most 1,024 readings per series, so a window
// of 200 days leaves room for a series with one reading every day.
constexpr int64_t kStep = 200 * 86400;

bool is_email(const Component& alarm) { return alarm::parse_action(alarm.value("ACTION")) == alarm::Action::Email; }

// A copy of the tree in which every component keeps, of its first 32 VALARMs,
// only the EMAIL ones (and none after them): the scan then counts exactly the
// alarms that matter here against its 256 firings.
Component email_only(const Component& c) {
  Component out;
  out.name = c.name;
  out.properties = c.properties;
  size_t alarms = 0;
  for (const Component& child : c.children) {
    if (equals_ascii_ci(child.name, "VALARM")) {
      if (alarms++ >= alarm::kMaxAlarms || !is_email(child)) continue;
      out.children.push_back(child);
    } else {
      out.children.push_back(email_only(child));
    }
  }
  return out;
}

// The refused series of one root: how many times a (UID, reason) is listed.
using Refused = std::map<std::pair<std::string, RecurError>, uint64_t>;

class RootScan {
 public:
  RootScan(const Component& root, Refused& refused)
      : tz_(root), root_(email_only(root)), refused_(refused) {}

  // The earliest firing in [start, end): a scan that filled its 256 firings
  // may have passed an earlier one over, so its window is halved until the
  // scan holds them all.
  std::optional<int64_t> earliest(int64_t start, int64_t end) {
    uint64_t budget = kBudget;
    alarm::Scan s = alarm::scan(tz_, root_, start, end, budget);
    // Each window's scan lists a refused series again; two series that share
    // a UID and a reason are listed twice by each.
    std::map<std::pair<std::string, RecurError>, uint64_t> here;
    for (auto& r : s.refused) ++here[std::move(r)];
    for (auto& [key, n] : here) refused_[key] = std::max(refused_[key], n);
    if (s.firings.empty()) return std::nullopt;
    if (s.firings.size() < alarm::kMaxFirings || end - start <= 1) return s.firings.front().at;
    const int64_t mid = start + (end - start) / 2;
    if (auto first = earliest(start, mid)) return first;
    return earliest(mid, end);
  }

 private:
  TzIndex tz_;
  Component root_;
  Refused& refused_;
};

}  // namespace

uint64_t Refusals::total() const {
  uint64_t n = 0;
  for (uint64_t v : by_reason) n += v;
  return n;
}

void Refusals::add(const Refusals& o) {
  for (size_t i = 0; i < by_reason.size(); ++i) by_reason[i] += o.by_reason[i];
}

std::optional<int64_t> next_firing(std::string_view text, int64_t now, Refusals* refusals) {
  std::vector<Component> roots;
  try {
    roots = parse(text);
  } catch (const IcalError&) {
    return std::nullopt;
  }
  const int64_t start = sat_add(now, 1), end = sat_add(now, kHorizon);
  std::optional<int64_t> best;
  for (const Component& root : roots) {
    Refused refused;
    RootScan scan(root, refused);
    // Consecutive windows: the first that holds a firing holds the earliest.
    for (int64_t from = start; from < end;) {
      const int64_t to = end - from > kStep ? from + kStep : end;
      if (auto t = scan.earliest(from, to)) {
        if (!best || *t < *best) best = t;
        break;
      }
      from = to;
    }
    for (const auto& [key, n] : refused)
      for (uint64_t i = 0; i < n; ++i) {
        const auto& [uid, reason] = key;
        metrics::add(metrics::ALARM_REFUSED);
        if (refusals) ++refusals->by_reason[static_cast<size_t>(reason)];
        log::debug("tolvin_davd::alarms", "alarm: series not expanded",
                   {log::field("uid", uid), log::field("reason", recur_error_name(reason))});
      }
  }
  if (best) return best;
  for (const Component& root : roots)
    for (const Component& child : root.children) {
      size_t seen = 0;
      for (const Component& a : child.children_named("VALARM")) {
        if (seen++ == alarm::kMaxAlarms) break;
        if (auto action = a.value("ACTION"); action && alarm::parse_action_value(*action) == alarm::Action::Email)
          return end;
      }
    }
  return std::nullopt;
}

}  // namespace alarms

namespace scheduling {

std::optional<Reserved> reserved(std::string_view name) {
  if (name.size() == 5 && ical::equals_ascii_ci(name, "inbox")) return Reserved::Inbox;
  if (name.size() == 6 && ical::equals_ascii_ci(name, "outbox")) return Reserved::Outbox;
  return std::nullopt;
}

}  // namespace scheduling

}  // namespace tolvin::ical
