#pragma once
// One sync round: the tenant's ranges, its accounts' ranges, its keys in the
// cell-wide tables and its bodies, brought up to the source. What the move
// writes outside the tenant's ranges is recorded at the destination, so that
// what the source no longer has is cleared there too.
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/endpoints.hpp"
#include "tolvin/tenantmove/plan.hpp"

namespace tolvin::tenantmove {

// Prints its bodies line when a body was written or adjusted.
CopyStats sync_once(const Endpoints& ep, const admin::ProvisionRegistry& src_prov, std::string_view tenant);

// The checks before a sync or a cutover writes anything: every domain of the
// tenant is bound to the source cell (or not bound yet) in both cells, both
// cell records exist in both cells, and the destination holds nothing of the
// tenant that this move did not write; the first sync records the move there.
// MoveError Refused otherwise.
void check_move_allowed(const Endpoints& ep, Registries& reg, const plan::Plan& plan);
// Records at the destination that the tenant now lives there: later syncs
// and cutovers of this move refuse.
void mark_cut_over(const Endpoints& ep, std::string_view tenant);

}  // namespace tolvin::tenantmove
