#pragma once
// The one command-line reader of every program. A program declares its
// subcommands and options (name, flag or value, number kind and range,
// repeatable, required, which subcommands take it) together with its usage
// text; parse() alone turns argv into the program's options, and refuses
// anything else before the program has opened a cell, a file or a socket:
// - "--help" or "-h" anywhere before "--": the usage text on standard
//   output, status 0;
// - an unknown option or subcommand, a missing value, a value that does not
//   read whole or lies outside its range, an empty path, a repeated option
//   that is not repeatable, a positional argument where none is taken: one
//   line naming the problem and the usage text on standard error, status 2.
// As GNU long options: "--name=value" is "--name value", and "--" ends the
// options (every argument after it is positional, even one that begins with
// a dash).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/core/numbers.hpp"

namespace tolvin::core {

enum class ArgKind {
  Flag,      // no value
  Text,      // any value
  Path,      // a value that is not empty
  Unsigned,  // parse_u64 within [min, max]
  Signed,    // parse_i64 within [signed_min, signed_max]
  Decimal,   // parse_decimal within [decimal_min, decimal_max]
};

struct OptionSpec {
  std::string name;  // "--limit"
  ArgKind kind = ArgKind::Flag;
  std::vector<std::string> commands;  // the subcommands that take it; empty: every one
  bool is_repeatable = false;
  bool is_required = false;  // within the subcommands that take it
  std::string alias;         // a second spelling ("-v")
  uint64_t min = 0, max = std::numeric_limits<uint64_t>::max();
  int64_t signed_min = std::numeric_limits<int64_t>::min(), signed_max = std::numeric_limits<int64_t>::max();
  double decimal_min = 0, decimal_max = 0;
  // The value an absent option stands for, written as on the command line;
  // read by the *_or_default readers.
  std::optional<std::string> default_value;
  // Bounds {low, high} an unsigned value is read within: one outside them
  // reads as the nearest bound instead of being refused (what lies outside
  // [min, max] is still refused).
  std::optional<std::pair<uint64_t, uint64_t>> clamp;
  // The problem line for a value that does not read or fit, where the
  // program words it itself; by default it names the option and its range.
  std::function<std::string(std::string_view value)> bad_value;
  // The problem line for the option standing last or before another option,
  // given the subcommand, where the program words it itself; by default
  // "--x needs a value".
  std::function<std::string(std::string_view command)> missing_value;

  // Modifiers for the declarations below.
  OptionSpec& only(std::vector<std::string> subcommands) {
    commands = std::move(subcommands);
    return *this;
  }
  OptionSpec& repeatable() {
    is_repeatable = true;
    return *this;
  }
  OptionSpec& required() {
    is_required = true;
    return *this;
  }
  OptionSpec& also(std::string spelling) {
    alias = std::move(spelling);
    return *this;
  }
  OptionSpec& preset(std::string value) {
    default_value = std::move(value);
    return *this;
  }
  OptionSpec& preset_number(uint64_t value);
  OptionSpec& preset_decimal(double value);
  OptionSpec& clamped(uint64_t low, uint64_t high) {
    clamp = {low, high};
    return *this;
  }
  OptionSpec& says(std::function<std::string(std::string_view value)> problem) {
    bad_value = std::move(problem);
    return *this;
  }
  OptionSpec& says_when_missing(std::string problem) {
    missing_value = [problem = std::move(problem)](std::string_view) { return problem; };
    return *this;
  }
  OptionSpec& says_when_missing(std::function<std::string(std::string_view command)> problem) {
    missing_value = std::move(problem);
    return *this;
  }
};

class Options;

struct CommandLine {
  CommandLine() = default;
  explicit CommandLine(std::string usage_text, std::vector<std::string> subcommands = {})
      : usage(std::move(usage_text)), commands(std::move(subcommands)) {}

  // The declarations; each returns the new option for its modifiers.
  OptionSpec& flag(std::string name) { return add(std::move(name), ArgKind::Flag); }
  OptionSpec& text(std::string name) { return add(std::move(name), ArgKind::Text); }
  // A file or folder: an empty value is refused, never read as a default.
  OptionSpec& path(std::string name) { return add(std::move(name), ArgKind::Path); }
  OptionSpec& number(std::string name, uint64_t min = 0, uint64_t max = std::numeric_limits<uint64_t>::max()) {
    OptionSpec& o = add(std::move(name), ArgKind::Unsigned);
    o.min = min;
    o.max = max;
    return o;
  }
  OptionSpec& signed_number(std::string name, int64_t min, int64_t max) {
    OptionSpec& o = add(std::move(name), ArgKind::Signed);
    o.signed_min = min;
    o.signed_max = max;
    return o;
  }
  OptionSpec& decimal(std::string name, double min, double max) {
    OptionSpec& o = add(std::move(name), ArgKind::Decimal);
    o.decimal_min = min;
    o.decimal_max = max;
    return o;
  }

  // Printed whole for --help, and after the problem line of a refusal.
  std::string usage;
  // The subcommands, one of which must come first; empty: the program has none.
  std::vector<std::string> commands;
  std::vector<OptionSpec> options;
  // How many positional arguments (after the subcommand) are taken.
  size_t min_positionals = 0, max_positionals = 0;
  // The words a refusal of an unknown option begins with.
  std::string unknown_option = "unknown option";
  // The text of a refusal, given the problem line (empty for a missing
  // subcommand); by default the line, a line feed and the usage text.
  std::function<std::string(std::string_view problem)> refusal;
  // Replace the refusal of a missing or unknown subcommand, where a program
  // answers those otherwise; they may throw, and when they return the
  // refusal follows (the usage alone for a missing one; for an unknown one,
  // a line naming it).
  std::function<void()> on_missing_command;
  std::function<void(std::string_view word)> on_unknown_command;

  // The arguments after the program's name. Throws Usage for help and for
  // every refusal.
  Options parse(const std::vector<std::string>& args) const;
  Options parse(int argc, char** argv) const;

  // Throws the refusal of this command line with its problem line.
  [[noreturn]] void refuse(std::string_view problem) const;
  // Throws the help answer: the usage text on standard output, status 0.
  [[noreturn]] void help() const;

 private:
  OptionSpec& add(std::string name, ArgKind kind);
};

// What parse() found. Reading an option the command line does not declare,
// or as another kind than declared, is a fault of the program
// (std::logic_error), never an absent option.
class Options {
 public:
  const std::string& command() const { return command_; }
  const std::vector<std::string>& positionals() const { return positionals_; }

  bool flag(std::string_view name) const;
  // The value of a Text or Path option (its last and only one).
  std::optional<std::string> text(std::string_view name) const;
  // Every value of a repeatable option, in order; also a flag's occurrences.
  std::vector<std::string> texts(std::string_view name) const;
  std::optional<uint64_t> number(std::string_view name) const;
  uint64_t number_or(std::string_view name, uint64_t def) const { return number(name).value_or(def); }
  std::optional<int64_t> signed_number(std::string_view name) const;
  std::optional<double> decimal(std::string_view name) const;
  // The value given, or the declared default (std::logic_error when the
  // option declares none, or one that does not read as its kind).
  std::string text_or_default(std::string_view name) const;
  uint64_t number_or_default(std::string_view name) const;
  double decimal_or_default(std::string_view name) const;
  // Whether the option was given at all (any kind).
  bool given(std::string_view name) const;

  // The program's own refusals after parsing, in the same form.
  [[noreturn]] void refuse(std::string_view problem) const { line_->refuse(problem); }

 private:
  friend struct CommandLine;
  const OptionSpec& declared(std::string_view name, ArgKind kind) const;
  const std::vector<std::string>* values(std::string_view name) const;
  const std::string& default_of(const OptionSpec& spec) const;

  std::shared_ptr<const CommandLine> line_;  // a copy: the options outlive any temporary
  std::string command_;
  std::vector<std::string> positionals_;
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

}  // namespace tolvin::core
