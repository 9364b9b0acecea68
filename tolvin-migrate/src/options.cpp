/*
 * Thin forwarding functions over ArgList and the core clock: parsing and storage stay with
 * ArgList, and num hands its def to number_or as the fallback value.
 */
#include "tolvin/migrate/options.hpp"

#include "tolvin/core/clock.hpp"

namespace tolvin::migrate {

bool flag(const ArgList& args, std::string_view name) { return args.flag(name); }

std::optional<std::string> opt(const ArgList& args, std::string_view name) { return args.text(name); }

std::vector<std::string> opt_all(const ArgList& args, std::string_view name) { return args.texts(name); }

uint64_t num(const ArgList& args, std::string_view name, uint64_t def) { return args.number_or(name, def); }

uint64_t now_secs() { return core::now_secs(); }

}  // namespace tolvin::migrate
