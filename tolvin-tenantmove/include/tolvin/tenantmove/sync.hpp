#pragma once
// One sync round: the tenant's ranges, its accounts' ranges, its keys in the
// cell-wide tables and its bodies, brought up to the source. What the move
// writes outside the tenant's ranges is recorded at the destination, so that
// what the source no longer has is cleared there too.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/endpoints.hpp"
#include "tolvin/tenantmove/plan.hpp"

namespace tolvin::tenantmove {

// Prints its bodies line when a body was written or adjusted. Once the
// destination has served the tenant (served_since), a round that would clear
// any row there is refused (MoveError Refused naming them) before it writes.
CopyStats sync_once(const Endpoints& ep, const admin::ProvisionRegistry& src_prov, std::string_view tenant);

// The checks before a sync or a cutover writes anything: every domain of the
// tenant is bound to the source cell (or not bound yet) in both cells, both
// cell records exist in both cells, and the destination holds nothing of the
// tenant that this move did not write; the first sync records the move there.
// A rerun of a cutover also accepts domains that the source's registry binds
// to the destination already. MoveError Refused otherwise.
void check_move_allowed(const Endpoints& ep, Registries& reg, const plan::Plan& plan, bool rerun = false);
// Refused when the destination records a move of the tenant between other cells.
void check_same_move(const Endpoints& ep, std::string_view tenant);
// Records at the destination that the tenant now lives there: later syncs
// and cutovers of this move refuse.
void mark_cut_over(const Endpoints& ep, std::string_view tenant);
bool marked_cut_over(const Endpoints& ep, std::string_view tenant);
// MoveError Refused: the tenant was cut over and is served at the destination.
[[noreturn]] void refuse_cut_over(const Endpoints& ep, std::string_view tenant);

// Unix ms since which the destination may have served the tenant, as the
// move's marker there records it; nullopt when it never has.
std::optional<uint64_t> served_since(fdb::Database& dst, std::string_view tenant);
// In a transaction of the destination's database (the one that binds a
// domain there): records that it serves the tenant from now; an earlier
// record stays.
void note_served(fdb::Transaction& tx, const Endpoints& ep, std::string_view tenant);
void mark_served(const Endpoints& ep, std::string_view tenant);

}  // namespace tolvin::tenantmove
