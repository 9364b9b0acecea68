#include "tolvin/core/args.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "tolvin/core/program.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::core {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();

std::string range_text(const OptionSpec& o) {
  switch (o.kind) {
    case ArgKind::Unsigned:
      if (o.max == kU64Max) return o.min == 0 ? "" : fmt::format(" of at least {}", o.min);
      return fmt::format(" from {} to {}", o.min, o.max);
    case ArgKind::Signed:
      if (o.signed_min == kI64Min && o.signed_max == kI64Max) return "";
      if (o.signed_max == kI64Max) return fmt::format(" of at least {}", o.signed_min);
      if (o.signed_min == kI64Min) return fmt::format(" of at most {}", o.signed_max);
      return fmt::format(" from {} to {}", o.signed_min, o.signed_max);
    default:
      return fmt::format(" from {} to {}", o.decimal_min, o.decimal_max);
  }
}

// Why a value does not fit its option; empty when it does.
std::string value_problem(const OptionSpec& o, std::string_view v) {
  bool ok = true;
  switch (o.kind) {
    case ArgKind::Unsigned: {
      auto n = parse_u64(v);
      ok = n && *n >= o.min && *n <= o.max;
      break;
    }
    case ArgKind::Signed: {
      auto n = parse_i64(v);
      ok = n && *n >= o.signed_min && *n <= o.signed_max;
      break;
    }
    case ArgKind::Decimal: {
      auto n = parse_decimal(v);
      ok = n && *n >= o.decimal_min && *n <= o.decimal_max;
      break;
    }
    case ArgKind::Path:
      if (!v.empty()) return "";
      if (o.bad_value) return o.bad_value(v);
      return o.name + " must name a file or folder, got \"\"";
    default:
      return "";
  }
  if (ok) return "";
  if (o.bad_value) return o.bad_value(v);
  const char* what = o.kind == ArgKind::Decimal ? "a number" : "a whole number";
  return fmt::format("{} must be {}{}, got {}", o.name, what, range_text(o), quoted(v));
}

bool takes(const OptionSpec& o, std::string_view command) {
  if (o.commands.empty()) return true;
  for (const auto& c : o.commands)
    if (c == command) return true;
  return false;
}

}  // namespace

OptionSpec& CommandLine::add(std::string name, ArgKind kind) {
  for (const auto& o : options)
    if (o.name == name) throw std::logic_error("option " + name + " is declared twice");
  OptionSpec o;
  o.name = std::move(name);
  o.kind = kind;
  options.push_back(std::move(o));
  return options.back();
}

void CommandLine::refuse(std::string_view problem) const {
  std::string text;
  if (refusal) text = refusal(problem);
  else if (problem.empty()) text = usage;
  else text = std::string(problem) + "\n" + usage;
  throw Usage{std::move(text), 2, false};
}

void CommandLine::help() const { throw Usage{usage, 0, true}; }

Options CommandLine::parse(int argc, char** argv) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse(args);
}

namespace {

// One line per subcommand ("command <name>") and per option ("<name> <kind>
// [alias <alias>] [default "<value>"] [only <subcommands>]"), for the test
// that holds them against the usage text.
std::string declarations_of(const CommandLine& line) {
  static const char* const kKinds[] = {"flag", "text", "path", "unsigned", "signed", "decimal"};
  std::string text;
  for (const std::string& c : line.commands) text += "command " + c + "\n";
  for (const OptionSpec& o : line.options) {
    text += o.name + " " + kKinds[static_cast<int>(o.kind)];
    if (!o.alias.empty()) text += " alias " + o.alias;
    if (o.default_value) text += " default " + quoted(*o.default_value);
    if (!o.commands.empty()) {
      text += " only";
      for (const std::string& c : o.commands) text += " " + c;
    }
    text += "\n";
  }
  return text;
}

}  // namespace

Options CommandLine::parse(const std::vector<std::string>& args) const {
  if (declarations_asked()) throw Usage{declarations_of(*this), 0, true};
  // Help wins over everything before "--", wherever it stands (even as a value).
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--help" || a == "-h") help();
  }

  // A default the option itself would refuse is a fault of the program.
  for (const auto& spec : options)
    if (spec.default_value && !value_problem(spec, *spec.default_value).empty())
      throw std::logic_error("option " + spec.name + " declares a default it would refuse");
  Options o;
  o.line_ = std::make_shared<const CommandLine>(*this);
  size_t i = 0;
  bool options_ended = false;
  if (!commands.empty()) {
    // "--" may stand before the subcommand, which is then the next word.
    if (!args.empty() && args[0] == "--") {
      options_ended = true;
      i = 1;
    }
    if (i >= args.size()) {
      if (on_missing_command) on_missing_command();
      refuse("");
    }
    const std::string& word = args[i];
    bool known = false;
    for (const auto& c : commands) known = known || c == word;
    if (!known) {
      if (on_unknown_command) on_unknown_command(word);
      const bool option = !options_ended && word.size() >= 2 && word[0] == '-';
      refuse((option ? unknown_option + " " : std::string("unknown subcommand ")) + quoted(word));
    }
    o.command_ = word;
    ++i;
  }

  auto find = [&](std::string_view name) -> const OptionSpec* {
    for (const auto& spec : options)
      if (spec.name == name || (!spec.alias.empty() && spec.alias == name)) return &spec;
    return nullptr;
  };

  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!options_ended && a == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || a.size() < 2 || a[0] != '-') {
      if (o.positionals_.size() >= max_positionals) refuse("unexpected argument " + quoted(a));
      o.positionals_.push_back(a);
      continue;
    }
    std::string_view name = a;
    std::optional<std::string> inline_value;
    if (a.starts_with("--")) {
      if (const size_t eq = a.find('='); eq != std::string::npos) {
        name = std::string_view(a).substr(0, eq);
        inline_value = a.substr(eq + 1);
      }
    }
    const OptionSpec* spec = find(name);
    if (spec == nullptr) refuse(unknown_option + " " + quoted(name));
    if (!takes(*spec, o.command_)) refuse(spec->name + " is not an option of " + o.command_);
    auto& seen = o.values_[spec->name];
    if (!seen.empty() && !spec->is_repeatable) refuse(spec->name + " is given more than once");
    if (spec->kind == ArgKind::Flag) {
      if (inline_value) refuse(spec->name + " takes no value");
      seen.push_back(a);
      continue;
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else {
      // An option name is never taken as the value of the one before it.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--"))
        refuse(spec->missing_value ? spec->missing_value(o.command_) : spec->name + " needs a value");
      value = args[++i];
    }
    if (auto problem = value_problem(*spec, value); !problem.empty()) refuse(problem);
    seen.push_back(std::move(value));
  }

  for (const auto& spec : options)
    if (spec.is_required && takes(spec, o.command_) && !o.values_.contains(spec.name))
      refuse(spec.commands.empty() ? spec.name + " is required" : spec.name + " is required for " + o.command_);
  if (o.positionals_.size() < min_positionals) refuse("an argument is missing");
  return o;
}

const OptionSpec& Options::declared(std::string_view name, ArgKind kind) const {
  for (const auto& spec : line_->options)
    if (spec.name == name) {
      const bool fits = spec.kind == kind || (kind == ArgKind::Text && spec.kind != ArgKind::Flag);
      if (!fits) throw std::logic_error("option " + std::string(name) + " is read as another kind than declared");
      return spec;
    }
  throw std::logic_error("option " + std::string(name) + " is read but not declared");
}

const std::vector<std::string>* Options::values(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? nullptr : &it->second;
}

bool Options::flag(std::string_view name) const {
  declared(name, ArgKind::Flag);
  return values(name) != nullptr;
}

bool Options::given(std::string_view name) const {
  bool known = false;
  for (const auto& spec : line_->options) known = known || spec.name == name;
  if (!known) throw std::logic_error("option " + std::string(name) + " is read but not declared");
  return values(name) != nullptr;
}

std::optional<std::string> Options::text(std::string_view name) const {
  declared(name, ArgKind::Text);
  if (auto* v = values(name)) return v->back();
  return std::nullopt;
}

std::vector<std::string> Options::texts(std::string_view name) const {
  bool known = false;
  for (const auto& spec : line_->options) known = known || spec.name == name;
  if (!known) throw std::logic_error("option " + std::string(name) + " is read but not declared");
  if (auto* v = values(name)) return *v;
  return {};
}

namespace {

uint64_t clamped(const OptionSpec& spec, uint64_t value) {
  return spec.clamp ? std::clamp(value, spec.clamp->first, spec.clamp->second) : value;
}

}  // namespace

OptionSpec& OptionSpec::preset_number(uint64_t value) { return preset(std::to_string(value)); }

OptionSpec& OptionSpec::preset_decimal(double value) { return preset(fmt::format("{}", value)); }

const std::string& Options::default_of(const OptionSpec& spec) const {
  if (!spec.default_value) throw std::logic_error("option " + spec.name + " is read with its default but declares none");
  return *spec.default_value;
}

std::optional<uint64_t> Options::number(std::string_view name) const {
  const OptionSpec& spec = declared(name, ArgKind::Unsigned);
  if (auto* v = values(name)) return clamped(spec, *parse_u64(v->back()));
  return std::nullopt;
}

std::string Options::text_or_default(std::string_view name) const {
  const OptionSpec& spec = declared(name, ArgKind::Text);
  if (auto* v = values(name)) return v->back();
  return default_of(spec);
}

uint64_t Options::number_or_default(std::string_view name) const {
  const OptionSpec& spec = declared(name, ArgKind::Unsigned);
  if (auto given = number(name)) return *given;
  const auto value = parse_u64(default_of(spec));
  if (!value) throw std::logic_error("option " + spec.name + " declares a default that is no whole number");
  return clamped(spec, *value);
}

double Options::decimal_or_default(std::string_view name) const {
  const OptionSpec& spec = declared(name, ArgKind::Decimal);
  if (auto given = decimal(name)) return *given;
  const auto value = parse_decimal(default_of(spec));
  if (!value) throw std::logic_error("option " + spec.name + " declares a default that is no number");
  return *value;
}

std::optional<int64_t> Options::signed_number(std::string_view name) const {
  declared(name, ArgKind::Signed);
  if (auto* v = values(name)) return parse_i64(v->back());
  return std::nullopt;
}

std::optional<double> Options::decimal(std::string_view name) const {
  declared(name, ArgKind::Decimal);
  if (auto* v = values(name)) return parse_decimal(v->back());
  return std::nullopt;
}

}  // namespace tolvin::core
