#pragma once
// The subcommands of the migration program that are no import: a run over a
// source server (run, verify, plan) and the listing of migration records.
#include <optional>
#include <string>

#include "tolvin/migrate/settings.hpp"

namespace tolvin::migrate {

// run, verify and plan: every account of the settings, as many at once as
// the throttle allows; the exit status (0 only on "pass", 128 + the signal
// when one stopped the run).
int cmd_migrate(const RunSettings& settings);
// status: one migration record, or all of them.
int cmd_status(const std::optional<std::string>& address);

}  // namespace tolvin::migrate
