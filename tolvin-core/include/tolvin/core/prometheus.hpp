#pragma once
// Prometheus text-format files of gauges, as the batch programs write them.
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvin::core {

class Gauges {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // Adds one sample. Samples of the same name share one "# HELP" and
  // "# TYPE ... gauge" block (the first help text given is kept); blocks
  // appear in the order their names were first added. What would make the
  // file unreadable throws tolvin::Error: an invalid metric or label name, a
  // label given twice, a label value or help text that is not UTF-8, and a
  // text value that is not a number, NaN, +Inf or -Inf.
  void add(std::string_view name, std::string_view help, double value, Labels labels = {});
  template <std::integral T>
  void add(std::string_view name, std::string_view help, T value, Labels labels = {}) {
    if constexpr (std::is_signed_v<T>)
      add_text(name, help, std::to_string(static_cast<int64_t>(value)), std::move(labels));
    else
      add_text(name, help, std::to_string(static_cast<uint64_t>(value)), std::move(labels));
  }
  // A value already in its text form (e.g. a fixed number of decimals).
  void add_text(std::string_view name, std::string_view help, std::string value,
                Labels labels = {});

  // The exposition text: every line ends with a line feed, no blank lines.
  std::string render() const;
  // render() written with write_atomic, mode 0644.
  void write(const std::filesystem::path& path, bool flush_to_disk = false) const;

  // A double as the format writes it: integral values as integers, others in
  // the shortest form that reads back exactly; NaN, +Inf, -Inf.
  static std::string format_value(double value);

 private:
  struct Sample {
    Labels labels;
    std::string value;
  };
  struct Family {
    std::string name, help;
    std::vector<Sample> samples;
  };
  std::vector<Family> families_;
};

}  // namespace tolvin::core
