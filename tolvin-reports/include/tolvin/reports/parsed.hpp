#pragma once
// The outcome of reading one message as a report: the view, or why not.
#include <optional>
#include <string>
#include <utility>

namespace tolvin::reports {

template <class T>
struct Parsed {
  std::optional<T> view;
  std::string error;  // set when view is empty

  static Parsed ok(T v) { return Parsed{std::move(v), {}}; }
  static Parsed fail(std::string why) { return Parsed{std::nullopt, std::move(why)}; }
  explicit operator bool() const { return view.has_value(); }
};

}  // namespace tolvin::reports
