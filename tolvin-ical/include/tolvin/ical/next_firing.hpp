#pragma once
// When the alarm scheduler has to look at a stored calendar object next: its
// next e-mail alarm within 400 days, the horizon when its e-mail alarms fire
// later, or nothing without any.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvin/ical/recur.hpp"

namespace tolvin::ical {

namespace alarms {

inline constexpr int64_t kHorizon = 34560000;  // 400 days
inline constexpr uint64_t kBudget = 50000;     // expansion units per root and scan

// Series whose alarms were not expanded, by reason (RecurError order).
struct Refusals {
  std::array<uint64_t, 5> by_reason{};
  uint64_t total() const;
  void add(const Refusals& o);
};

// The object's next alarm time t, now < t <= now + 400 days, or nothing. Only
// EMAIL alarms count. Every refused series adds 1 to ALARM_REFUSED and, when
// given, to refusals, and is logged at DEBUG ("alarm: series not expanded").
std::optional<int64_t> next_firing(std::string_view text, int64_t now, Refusals* refusals = nullptr);

}  // namespace alarms

namespace scheduling {

enum class Reserved { Inbox, Outbox };

// The scheduling inbox and outbox: "inbox" and "outbox", ASCII case ignored,
// whole name, no trimming.
std::optional<Reserved> reserved(std::string_view collection);

}  // namespace scheduling

}  // namespace tolvin::ical
