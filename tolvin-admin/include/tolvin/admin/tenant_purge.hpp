#pragma once
// The two passes of the tenant purge, each writing its lines as it goes and
// giving the exit status: the tenant pass removes the selected test tenants
// account by account (each through the account purge), then their domains
// and registry rows; the orphan sweep clears registry rows whose tenant is
// gone. Both are dry runs unless told to apply.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::admin::tenant_purge {

struct Settings {
  bool apply = false;
  uint64_t limit = std::numeric_limits<uint64_t>::max();  // tenants taken at most
  std::optional<std::string> prefix;                       // of the names taken, in any ASCII case
  std::optional<std::string> name;                         // the one tenant taken, in any ASCII case
  std::optional<std::string> confirm_id;                   // the id of a --name tenant not of a test shape
};

// `db` holds the registry; DNS look-ups run on `blocking`.
int tenant_pass(const Settings& settings, tolvin::fdb::Database& db, const tolvin::store::Store& store,
                const provision::ProvisionRegistry& registry, const domains::DomainRegistry& domains,
                tolvin::core::Runtime& blocking);

int sweep_orphans(tolvin::fdb::Database& db, bool apply, tolvin::core::Runtime& blocking);

}  // namespace tolvin::admin::tenant_purge
