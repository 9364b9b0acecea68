// Until the survey, the rounds, the cutover and the verification are built,
// every phase refuses before it changes anything.
#include "tolvin/tenantmove/phases.hpp"

#include "tolvin/tenantmove/error.hpp"

namespace tolvin::tenantmove {

namespace {
[[noreturn]] void not_built(const Options& o) {
  throw MoveError::refused("the " + o.phase + " phase is not available in this build; nothing was changed");
}
}  // namespace

int phase_survey(const Endpoints&, Registries&, const Options& o) { not_built(o); }
int phase_sync(const Endpoints&, Registries&, const Options& o) { not_built(o); }
int phase_cutover(const Endpoints&, Registries&, const Options& o) { not_built(o); }
int phase_verify(const Endpoints&, Registries&, const Options& o) { not_built(o); }
int phase_abort(const Endpoints&, Registries&, const Options& o) { not_built(o); }

}  // namespace tolvin::tenantmove
