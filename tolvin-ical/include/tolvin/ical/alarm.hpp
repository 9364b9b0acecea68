#pragma once
// When the VALARMs of a calendar object fire inside a window: triggers
// relative to each occurrence (or absolute), with their repetitions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/ical/ical.hpp"
#include "tolvin/ical/recur.hpp"
#include "tolvin/ical/tz.hpp"

namespace tolvin::ical::alarm {

enum class Action { Email, Display, Audio, Procedure, Other };

// Other for an absent text and any value but EMAIL, DISPLAY, AUDIO, PROCEDURE
// (trimmed, ASCII case ignored).
Action parse_action(std::optional<std::string_view> text);
inline Action parse_action_value(std::string_view text) { return parse_action(text); }

inline constexpr std::size_t kMaxFirings = 256;
inline constexpr std::size_t kMaxAlarms = 32;
inline constexpr uint32_t kMaxRepeats = 24;
// How far a trigger may lie from its occurrence, and how far the expansion
// reaches beyond the window: 366 days.
inline constexpr int64_t kReach = 31622400;

struct Firing {
  const Component* alarm = nullptr;
  const Component* instance = nullptr;
  int64_t at = 0;
  int64_t instance_start = 0;
  Action action = Action::Other;
};

struct Scan {
  std::vector<Firing> firings;  // at most 256, by time; the first 256 found
  std::vector<std::pair<std::string, RecurError>> refused;  // (uid, reason) per refused series
};

// The firings in [start, end); the budget is the expansion's.
Scan scan(const TzIndex& tz, const Component& root, int64_t start, int64_t end, uint64_t& budget);

// Appends the firing and its repetitions that fall inside [start, end).
void push_with_repeats(const Component& alarm, const Component& occurrence, int64_t trigger, int64_t occurrence_start,
                       std::vector<Firing>& firings, int64_t start, int64_t end);

// The first VALUE parameter's first value is DATE-TIME (ASCII case ignored).
bool is_absolute(const std::vector<Param>& params);

}  // namespace tolvin::ical::alarm
