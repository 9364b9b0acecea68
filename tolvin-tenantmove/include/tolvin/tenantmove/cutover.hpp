#pragma once
// The one step of a move that stops anything: domains paused on the source,
// the last delta copied, the bindings moved (the source's first, then the
// destination's) and the pauses lifted; and the abort that lifts a cutover's
// pauses. Both read the two registries first and finish or undo what a
// cutover that stopped part-way left.
#include <chrono>
#include <cstdint>
#include <string>

#include "tolvin/tenantmove/driver.hpp"
#include "tolvin/tenantmove/endpoints.hpp"

namespace tolvin::tenantmove {

struct CutoverTiming {
  // How long frontends take to see a pause.
  std::chrono::milliseconds frontend_wait{11'000};
  // Kept free of the budget before each of the source's binds: the binds
  // themselves, and frontends whose clocks run ahead of this one.
  uint64_t flip_margin_ms = 2'000;
};

// "tenant move <tenant> -> <destination cell>".
std::string pause_reason(std::string_view tenant, std::string_view dst_cell);

int cutover(const Endpoints& ep, Registries& reg, const Options& o, const CutoverTiming& timing = {});
int abort_move(const Endpoints& ep, Registries& reg, const Options& o);

}  // namespace tolvin::tenantmove
