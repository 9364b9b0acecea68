#include "tolvin/core/settings.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "tolvin/core/numbers.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::core::settings {
namespace {

std::string shown(const Text& s, std::string_view value) {
  return s.secret ? std::string("a value that is not UTF-8") : quoted(value);
}

// "must be a whole number of seconds from 0 to 18446744073709551615 or "off""
std::string number_problem(const Number& s) {
  std::string what = "must be a whole number";
  if (!s.unit.empty()) what += fmt::format(" of {}", s.unit);
  what += fmt::format(" from {} to {}", s.min, s.max);
  if (!s.word.empty()) what += " or " + quoted(s.word);
  return what;
}

}  // namespace

std::optional<uint64_t> parse(const Number& s, std::string_view v) {
  if (!s.word.empty() && v == s.word) return s.word_value;
  if (s.blanks) v = trim_unicode_ws(v);
  auto n = parse_u64(v);
  if (!n || *n < s.min || *n > s.max) return std::nullopt;
  return n;
}

std::optional<std::string> raw(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void warn(std::string_view name, std::string_view value, std::string_view problem, std::string_view instead) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> warned;
  std::lock_guard lock(mu);
  if (!warned.emplace(name).second) return;
  core::warning(fmt::format("{} {}, got {}; using {}", name, problem, value, instead));
}

void stop(std::string_view problem) { throw Usage{program_prefix() + std::string(problem) + "\n", 2, false}; }

uint64_t number(const Number& s) { return number(s, s.fallback); }

uint64_t number(const Number& s, uint64_t fallback, std::string_view fallback_text) {
  auto v = raw(s.name);
  if (!v || v->empty()) return fallback;
  if (auto n = parse(s, *v)) return *n;
  if (s.unusable == Unusable::Stop) stop(fmt::format("{} {}, got {}", s.name, number_problem(s), quoted(*v)));
  warn(s.name, quoted(*v), number_problem(s),
       fallback_text.empty() ? std::to_string(fallback) : std::string(fallback_text));
  return fallback;
}

std::optional<std::string> text(const Text& s) {
  auto v = raw(s.name);
  if (!v) return std::nullopt;
  if (v->empty()) {
    if (s.empty_is_unset) return std::nullopt;
    if (!s.names.empty()) stop(fmt::format("{} must name {}, got \"\"", s.name, s.names));
    return v;
  }
  if (!s.any_bytes && !valid_utf8(*v)) {
    if (s.unusable == Unusable::Stop) stop(fmt::format("{} must be UTF-8 text, got {}", s.name, shown(s, *v)));
    warn(s.name, shown(s, *v), "must be UTF-8 text", s.fallback);
    return std::nullopt;
  }
  return v;
}

}  // namespace tolvin::core::settings
