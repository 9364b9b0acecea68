#pragma once
// The phases the driver dispatches to, one per run; each returns the exit
// status or throws MoveError.
#include "tolvin/tenantmove/driver.hpp"
#include "tolvin/tenantmove/endpoints.hpp"

namespace tolvin::tenantmove {

int phase_survey(const Endpoints& ep, Registries& reg, const Options& o);
int phase_sync(const Endpoints& ep, Registries& reg, const Options& o);
int phase_cutover(const Endpoints& ep, Registries& reg, const Options& o);
int phase_verify(const Endpoints& ep, Registries& reg, const Options& o);
int phase_abort(const Endpoints& ep, Registries& reg, const Options& o);

}  // namespace tolvin::tenantmove
