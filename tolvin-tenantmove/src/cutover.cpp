#include "tolvin/tenantmove/cutover.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolvin/core/lines.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/phases.hpp"
#include "tolvin/tenantmove/plan.hpp"
#include "tolvin/tenantmove/sync.hpp"

// The bind order. A domain's source binding moves first: from that commit on
// the source routes the domain away, whatever its pause does. Only when every
// source binding names the destination are the destination's bindings
// written, each after a check that the source's still does. A kill between
// the two leaves a domain that neither cell serves (mail is deferred) until
// cutover or abort runs again; no state has both cells serving it, and a
// pause that lapses only ever lets the source serve a domain the destination
// does not. The destination's first binding records in the same transaction
// that it has served the tenant, which is what keeps later rounds from
// clearing rows written there.

namespace tolvin::tenantmove {

namespace {

using Clock = std::chrono::steady_clock;

using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + safe(n);
  return s;
}

const char* const kDash = " \xE2\x80\x94 ";

// One domain as the two registries have it.
struct Domain {
  std::string name;     // as the plan lists it
  bool src_moved = false;  // the source's registry binds it to the destination
  bool dst_bound = false;  // the destination's registry binds it to the destination
  bool our_pause = false;  // a pause of this move is in force on the source
};

struct Found {
  std::vector<Domain> domains;
  bool dst_serves() const {
    for (const auto& d : domains)
      if (d.dst_bound) return true;
    return false;
  }
  std::vector<std::string> names(bool (*pick)(const Domain&)) const {
    std::vector<std::string> out;
    for (const auto& d : domains)
      if (pick(d)) out.push_back(d.name);
    return out;
  }
};

bool bound_to(const std::optional<admin::cells::Binding>& b, const std::string& cell) {
  return b && !b->deleted && b->cell == cell;
}

Found read_found(const Endpoints& ep, Registries& reg, const plan::Plan& plan, const std::string& reason) {
  Found f;
  for (const auto& d : plan.domains) {
    Domain x;
    x.name = d;
    x.src_moved = bound_to(move_call([&] { return reg.src_cells.domain_binding(d); }), ep.dst_cell);
    x.dst_bound = bound_to(move_call([&] { return reg.dst_cells.domain_binding(d); }), ep.dst_cell);
    auto p = move_call([&] { return reg.src_cells.domain_pause(d); });
    x.our_pause = p && p->reason == reason;
    f.domains.push_back(std::move(x));
  }
  return f;
}

// "found: ..." naming what an earlier run left, or nothing when it left nothing.
std::optional<std::string> describe(const Found& f, const Endpoints& ep, const std::string& action) {
  std::vector<std::string> parts;
  const auto both = f.names([](const Domain& d) { return d.src_moved && d.dst_bound; });
  const auto src_only = f.names([](const Domain& d) { return d.src_moved && !d.dst_bound; });
  const auto dst_only = f.names([](const Domain& d) { return !d.src_moved && d.dst_bound; });
  const auto paused = f.names([](const Domain& d) { return !d.src_moved && !d.dst_bound && d.our_pause; });
  const std::string cell = safe(ep.dst_cell);
  if (!both.empty()) parts.push_back(joined(both) + " bound to " + cell + " in both cells' registries");
  if (!src_only.empty()) parts.push_back(joined(src_only) + " bound to " + cell + " in the source cell's registry only");
  if (!dst_only.empty())
    parts.push_back(joined(dst_only) + " bound to " + cell + " in the destination cell's registry only");
  if (!paused.empty()) parts.push_back(joined(paused) + " paused by this move and not bound yet");
  if (parts.empty()) return std::nullopt;
  std::string line = "found: ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "; " : "") + parts[i];
  return line + kDash + action;
}

// Binds the domain at the destination, after checking that the source's
// registry routes it there already; the first such commit records that the
// destination serves the tenant. The epoch of the source's binding.
uint64_t bind_at_destination(const Endpoints& ep, Registries& reg, const std::string& tenant, const std::string& d) {
  const auto at_src = move_call([&] { return reg.src_cells.domain_binding(d); });
  if (!bound_to(at_src, ep.dst_cell))
    throw MoveError::refused("domain " + safe(d) + " is not bound to " + safe(ep.dst_cell) +
                             " in the source cell's registry; binding it at the destination would let both cells "
                             "serve it");
  move_call([&] {
    return reg.dst_cells.bind_domain(d, ep.dst_cell, [&](fdb::Transaction& tx) { note_served(tx, ep, tenant); });
  });
  return at_src->epoch;
}

void complete_text(const Endpoints& ep, const std::string& first) {
  out("");
  out(first);
  out("The map takes up to one replication interval to reach the other cells; until then a peer relays to " +
      safe(ep.src_cell) + " and that cell relays on. No mail is lost either way.");
  out("");
  out("Next: verify");
}

int cutover_inner(const Endpoints& ep, Registries& reg, const Options& o, const plan::Plan& plan,
                  const CutoverTiming& timing) {
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  const auto start = Clock::now();
  const uint64_t budget_ms = o.budget_secs * 1000;
  const uint64_t until_ms = now_ms() + budget_ms;
  for (const auto& d : plan.domains) {
    // A pause someone else set stays theirs: replacing it would lift it with ours.
    auto existing = move_call([&] { return reg.src_cells.domain_pause(d); });
    if (existing && existing->reason != reason)
      throw MoveError::refused("domain " + safe(d) + " is paused already for another reason (" +
                               safe(existing->reason) + "); refusing to replace that pause");
    move_call([&] { return reg.src_cells.pause_domain(d, until_ms, reason); });
    out("paused writes: " + safe(d));
  }
  out("write-pause is up (" + std::to_string(o.budget_secs) + "s budget, expires by itself). Reads keep working.");
  out("waiting " + std::to_string(timing.frontend_wait.count() / 1000) + "s for every frontend to see the pause...");
  std::this_thread::sleep_for(timing.frontend_wait);

  const auto t0 = Clock::now();
  const CopyStats s = sync_once(ep, reg.src_prov, o.tenant);
  out(fmt::format("final delta: copied {} cleared {} unchanged {} in {:.1f}s", s.copied, s.cleared, s.unchanged,
                  std::chrono::duration<double>(Clock::now() - t0).count()));

  // The source's binds must end while every pause still holds, with room for
  // the binds and for frontends whose clocks run ahead: a write the source
  // takes after the final delta would never reach the destination.
  auto out_of_time = [&] {
    const auto held = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return held + timing.flip_margin_ms >= budget_ms || now_ms() + timing.flip_margin_ms >= until_ms;
  };
  if (out_of_time())
    throw MoveError::refused("the pause budget (" + std::to_string(o.budget_secs) +
                             "s) elapsed before the flip \xE2\x80\x94 the final delta may be incomplete, so the "
                             "binding was NOT moved");
  for (const auto& d : plan.domains) {
    if (out_of_time())
      throw MoveError::refused("the pause budget (" + std::to_string(o.budget_secs) + "s) ran out before " +
                               safe(d) + " could be bound \xE2\x80\x94 it and the domains after it were NOT moved");
    move_call([&] { return reg.src_cells.bind_domain(d, ep.dst_cell); });
  }
  for (const auto& d : plan.domains) {
    const uint64_t epoch = bind_at_destination(ep, reg, o.tenant, d);
    out("bound " + safe(d) + " -> " + safe(ep.dst_cell) + " (epoch " + std::to_string(epoch) + ")");
  }
  mark_cut_over(ep, o.tenant);
  for (const auto& d : plan.domains) move_call([&] { return reg.src_cells.resume_domain_if(d, reason); });
  const double held = std::chrono::duration<double>(Clock::now() - start).count();
  complete_text(ep, fmt::format("CUTOVER COMPLETE. Write-pause held {:.1f}s of a {}s budget.", held, o.budget_secs));
  return 0;
}

// A rerun that finds the destination serving some of the tenant's domains:
// no final delta can run any more (it would copy over mail taken there), so
// the flip is finished as it stands.
int finish(const Endpoints& ep, Registries& reg, const Options& o, const Found& found) {
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  check_same_move(ep, o.tenant);
  for (const auto& d : found.domains) {
    if (d.src_moved) continue;
    // Bound at the destination while the source still binds it to itself:
    // the source stops serving it first.
    const auto b = move_call([&] { return reg.src_cells.bind_domain(d.name, ep.dst_cell); });
    out("bound " + safe(d.name) + " -> " + safe(ep.dst_cell) + " in the source cell's registry (epoch " +
        std::to_string(b.epoch) + ")");
    if (!d.our_pause)
      err("  " + safe(d.name) + " was not paused by this move: mail the source took for it since the final delta "
          "is not at " + safe(ep.dst_cell) + "; verify will show it");
  }
  mark_served(ep, o.tenant);
  for (const auto& d : found.domains) {
    if (d.dst_bound) continue;
    const uint64_t epoch = bind_at_destination(ep, reg, o.tenant, d.name);
    out("bound " + safe(d.name) + " -> " + safe(ep.dst_cell) + " (epoch " + std::to_string(epoch) + ")");
  }
  mark_cut_over(ep, o.tenant);
  for (const auto& d : found.domains) move_call([&] { return reg.src_cells.resume_domain_if(d.name, reason); });
  complete_text(ep, "CUTOVER COMPLETE.");
  return 0;
}

// After a failed cutover: when the destination binds none of the domains, the
// source binds that moved go back and the tenant stays on the source; when it
// binds some, the flip stands (mail may have been taken there) and the run
// again finishes it. Either way this move's pauses are lifted: a domain the
// source routes away no longer needs one, and one it still serves is served
// by it alone.
void settle_failed(const Endpoints& ep, Registries& reg, const Options& o, const plan::Plan& plan) {
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  const std::string budget = std::to_string(o.budget_secs);
  Found found;
  try {
    found = read_found(ep, reg, plan, reason);
  } catch (const MoveError& e) {
    err("could not read the bindings back: " + std::string(e.what()) +
        "; the pauses stay and expire by themselves within " + budget + "s; run cutover or abort again");
    return;
  }
  if (!found.dst_serves()) {
    for (const auto& d : found.domains) {
      if (!d.src_moved) continue;
      try {
        reg.src_cells.bind_domain(d.name, ep.src_cell);
      } catch (const tolvin::Error& e) {
        err("  could not bind " + safe(d.name) + " back to " + safe(ep.src_cell) + ": " + e.what() + kDash +
            "neither cell serves it until cutover or abort runs again");
      }
    }
    err("lifting the pause; the tenant stays on " + safe(ep.src_cell));
  } else {
    const auto moved = found.names([](const Domain& d) { return d.dst_bound; });
    const auto rest = found.names([](const Domain& d) { return !d.dst_bound; });
    err("lifting the pause; moved to " + safe(ep.dst_cell) + ": " + joined(moved) + "; not yet bound at " +
        safe(ep.dst_cell) + ": " + (rest.empty() ? std::string("none") : joined(rest)) + kDash +
        "run cutover again to finish");
  }
  for (const auto& d : found.domains) {
    if (d.dst_bound && !d.src_moved) {
      err("  keeping the pause on " + safe(d.name) + ": the destination's registry binds it to " + safe(ep.dst_cell) +
          " and the source's does not" + kDash + "it expires by itself within " + budget + "s");
      continue;
    }
    try {
      reg.src_cells.resume_domain_if(d.name, reason);
    } catch (const tolvin::Error& e) {
      err("  could not lift the pause on " + safe(d.name) + ": " + e.what() + kDash + "it expires by itself within " +
          budget + "s");
    }
  }
}

}  // namespace

std::string pause_reason(std::string_view tenant, std::string_view dst_cell) {
  return "tenant move " + std::string(tenant) + " -> " + std::string(dst_cell);
}

int cutover(const Endpoints& ep, Registries& reg, const Options& o, const CutoverTiming& timing) {
  const plan::Plan plan = plan::survey(*ep.src_db, reg.src_prov, o.tenant);
  if (!plan.blockers.empty()) {
    for (const auto& b : plan.blockers) err("refused: " + b);
    return 1;
  }
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  const Found found = read_found(ep, reg, plan, reason);
  if (found.dst_serves()) {
    bool left = !marked_cut_over(ep, o.tenant);
    for (const auto& d : found.domains) left |= !d.src_moved || !d.dst_bound || d.our_pause;
    if (!left) {
      check_same_move(ep, o.tenant);
      refuse_cut_over(ep, o.tenant);
    }
    out(*describe(found, ep, "the destination serves the tenant already, so no delta is copied; finishing the flip"));
    return finish(ep, reg, o, found);
  }
  check_move_allowed(ep, reg, plan, true);
  if (auto line = describe(found, ep, "a cutover of this move stopped part-way; running it again from the pause"))
    out(*line);
  try {
    return cutover_inner(ep, reg, o, plan, timing);
  } catch (const MoveError& e) {
    err("");
    err("cutover failed: " + std::string(e.what()));
  }
  settle_failed(ep, reg, o, plan);
  return 1;
}

int abort_move(const Endpoints& ep, Registries& reg, const Options& o) {
  const plan::Plan plan = plan::survey(*ep.src_db, reg.src_prov, o.tenant);
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  const Found found = read_found(ep, reg, plan, reason);
  if (found.dst_serves()) {
    // Mail may have been delivered at the destination since: moving the
    // tenant back would strand it there, and the next round would clear it.
    out(*describe(found, ep, "the destination has served the tenant, so abort does not move it back"));
    check_same_move(ep, o.tenant);
    mark_served(ep, o.tenant);
    for (const auto& d : found.domains) {
      if (!d.src_moved && d.dst_bound) {
        // Its pause would lapse into a second serving cell.
        const auto b = move_call([&] { return reg.src_cells.bind_domain(d.name, ep.dst_cell); });
        out("bound " + safe(d.name) + " -> " + safe(ep.dst_cell) + " in the source cell's registry (epoch " +
            std::to_string(b.epoch) + "), as the destination's binds it");
      }
      if (move_call([&] { return reg.src_cells.resume_domain_if(d.name, reason); })) {
        if (d.our_pause) out("resumed writes for " + safe(d.name) + " on " + safe(ep.src_cell));
      }
    }
    const auto served = found.names([](const Domain& d) { return d.dst_bound; });
    const auto neither = found.names([](const Domain& d) { return d.src_moved && !d.dst_bound; });
    const auto stayed = found.names([](const Domain& d) { return !d.src_moved && !d.dst_bound; });
    std::string text = "The tenant is served by " + safe(ep.dst_cell) + ": both cells' registries bind " +
                       joined(served) + " there";
    if (!neither.empty())
      text += "; " + joined(neither) + " only in the source cell's registry, so neither cell serves " +
              (neither.size() == 1 ? "it" : "them") + " until cutover runs";
    if (!stayed.empty()) text += "; " + joined(stayed) + " still served by " + safe(ep.src_cell);
    out("");
    out(text + ". Nothing was moved back; run cutover to finish the move, then verify.");
    return 1;
  }
  if (auto line = describe(found, ep, "the destination never served the tenant; undoing it")) out(*line);
  for (const auto& d : found.domains) {
    if (d.src_moved) {
      // The destination never served it: the source takes it back.
      move_call([&] { return reg.src_cells.bind_domain(d.name, ep.src_cell); });
      out("bound " + safe(d.name) + " back to " + safe(ep.src_cell) + " in the source cell's registry");
    }
    if (move_call([&] { return reg.src_cells.resume_domain_if(d.name, reason); })) {
      out("resumed writes for " + safe(d.name) + " on " + safe(ep.src_cell));
    } else {
      auto p = move_call([&] { return reg.src_cells.domain_pause(d.name); });
      out("left the pause on " + safe(d.name) + " in place: this move did not set it (" +
          safe(p ? p->reason : std::string()) + ")");
    }
  }
  out("");
  out("Nothing else was changed. The tenant is still served by " + safe(ep.src_cell) + "; copied data at " +
      safe(ep.dst_cell) + " is harmless and the next sync will reconcile it.");
  return 0;
}

int phase_cutover(const Endpoints& ep, Registries& reg, const Options& o) { return cutover(ep, reg, o); }
int phase_abort(const Endpoints& ep, Registries& reg, const Options& o) { return abort_move(ep, reg, o); }

}  // namespace tolvin::tenantmove
