/*
 * Turns the comma-separated fault list into a Faults. Each item is trimmed and split at its first
 * colon, and the number must be consumed whole. A bad item throws at once, so no half-filled
 * result gets out; a name given twice keeps its last probability, and blank text leaves the
 * defaults.
 */
#include <charconv>

#include "embedded/engine.hpp"

namespace tolvin::fdb::embedded {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

[[noreturn]] void malformed(std::string_view item) {
  throw OpenError("TOLVIN_FDB_FAULTS: malformed entry \"" + std::string(item) +
                  "\" (expected name:probability, names commit_unknown_result, commit_unknown_lost, "
                  "not_committed, too_old, short_reply, probabilities from 0 to 1)");
}

}  // namespace

Faults parse_faults(std::string_view text) {
  Faults f;
  if (trim(text).empty()) return f;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) malformed(item);
    std::string_view name = trim(item.substr(0, colon));
    std::string_view num = trim(item.substr(colon + 1));
    double p = -1;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), p);
    // The range test is negated so that a NaN, which from_chars accepts, is refused as well: its
    // comparisons are false.
    if (ec != std::errc() || end != num.data() + num.size() || num.empty() || !(p >= 0 && p <= 1))
      malformed(item);
    if (name == "commit_unknown_result") f.commit_unknown_result = p;
    else if (name == "commit_unknown_lost") f.commit_unknown_lost = p;
    else if (name == "not_committed") f.not_committed = p;
    else if (name == "short_reply") f.short_reply = p;
    else if (name == "too_old") f.too_old = p;
    else malformed(item);
    if (comma == std::string_view::npos) break;
    // After a trailing comma one empty item remains, which has no colon, so "too_old:1," throws.
    text.remove_prefix(comma + 1);
  }
  return f;
}

}  // namespace tolvin::fdb::embedded
