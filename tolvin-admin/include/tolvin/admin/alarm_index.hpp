#pragma once
// Arms the alarm schedule of every calendar object of every tenant, or of
// one, from the object's next e-mail alarm: a tenant's objects are scheduled
// many to a transaction, each replacing its own rows, so a re-run converges.
// It writes its progress and totals, and gives the exit status: 1 when
// anything could not be read or armed.
#include <optional>
#include <string>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::admin::alarms {

int index(const store::Store& st, const provision::ProvisionRegistry& registry,
          const std::optional<std::string>& tenant, bool dry_run);

}  // namespace tolvin::admin::alarms
