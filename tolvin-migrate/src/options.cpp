#include "tolvin/migrate/options.hpp"

#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"

namespace tolvin::migrate {

bool flag(const ArgList& args, std::string_view name) {
  for (const auto& a : args)
    if (a == name) return true;
  return false;
}

std::optional<std::string> opt(const ArgList& args, std::string_view name) {
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == name) return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::vector<std::string> opt_all(const ArgList& args, std::string_view name) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == name) out.push_back(args[i + 1]);
  return out;
}

uint64_t num(const ArgList& args, std::string_view name, uint64_t def) {
  auto v = opt(args, name);
  if (!v) return def;
  return core::parse_u64(*v).value_or(def);
}

uint64_t now_secs() { return core::now_secs(); }

}  // namespace tolvin::migrate
