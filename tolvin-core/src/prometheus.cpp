#include "tolvin/core/prometheus.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::core {
namespace {

bool name_char(char c, bool first, bool colon_ok) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return true;
  if (c == ':') return colon_ok;
  return !first && c >= '0' && c <= '9';
}

bool valid_name(std::string_view name, bool colon_ok) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (!name_char(name[i], i == 0, colon_ok)) return false;
  return true;
}

// A sample value the text format reads: a number, NaN, +Inf or -Inf.
bool valid_value(std::string_view v) {
  if (v == "NaN" || v == "+Inf" || v == "-Inf") return true;
  std::string_view digits = v;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !((digits.front() >= '0' && digits.front() <= '9') || digits.front() == '.')) return false;
  double parsed = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

std::string escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' && quote)
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string Gauges::format_value(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Below 2^53 every integral double is exact as an int64.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0)
    return std::to_string(static_cast<int64_t>(value));
  return fmt::format("{}", value);
}

void Gauges::add(std::string_view name, std::string_view help, double value, Labels labels) {
  add_text(name, help, format_value(value), std::move(labels));
}

void Gauges::add_text(std::string_view name, std::string_view help, std::string value,
                      Labels labels) {
  // Each of these would make the whole file unreadable to its scrapers.
  if (!valid_name(name, true)) throw Error("invalid metric name " + core::quoted(name));
  if (!valid_value(value))
    throw Error("invalid sample value " + core::quoted(value) + " for metric " + std::string(name));
  if (!valid_utf8(help)) throw Error("help text of metric " + std::string(name) + " is not UTF-8");
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto& [label, text] = labels[i];
    if (!valid_name(label, false) || label.starts_with("__"))
      throw Error("invalid label name " + core::quoted(label) + " for metric " + std::string(name));
    if (!valid_utf8(text))
      throw Error("label " + label + " of metric " + std::string(name) + " is not UTF-8: " + core::quoted(text));
    for (size_t j = 0; j < i; ++j)
      if (labels[j].first == label) throw Error("label " + label + " given twice for metric " + std::string(name));
  }
  Family* family = nullptr;
  for (auto& f : families_)
    if (f.name == name) family = &f;
  if (!family) family = &families_.emplace_back(Family{std::string(name), std::string(help), {}});
  family->samples.push_back(Sample{std::move(labels), std::move(value)});
}

std::string Gauges::render() const {
  std::string out;
  for (const auto& f : families_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n", f.name, escape(f.help, false), f.name);
    for (const auto& s : f.samples) {
      out += f.name;
      if (!s.labels.empty()) {
        out += '{';
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out += ',';
          out += fmt::format("{}=\"{}\"", s.labels[i].first, escape(s.labels[i].second, true));
        }
        out += '}';
      }
      out += ' ';
      out += s.value;
      out += '\n';
    }
  }
  return out;
}

void Gauges::write(const std::filesystem::path& path, bool flush_to_disk) const {
  // Counts only, for a collector that may run as another user.
  write_atomic(path, render(), flush_to_disk, 0644);
}

}  // namespace tolvin::core
