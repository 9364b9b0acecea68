#include "tolvin/tenantmove/cutover.hpp"

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolvin/core/text.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/keys.hpp"
#include "tolvin/tenantmove/phases.hpp"
#include "tolvin/tenantmove/plan.hpp"
#include "tolvin/tenantmove/sync.hpp"

namespace tolvin::tenantmove {

namespace {

using Clock = std::chrono::steady_clock;

void out(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void err(const std::string& line) {
  std::fflush(stdout);
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::string safe(std::string_view s) { return core::escape_controls(s); }

// Where each domain got to, in plan order.
struct Progress {
  std::vector<bool> dst_bound, src_bound;
  explicit Progress(std::size_t n) : dst_bound(n), src_bound(n) {}
};

int cutover_inner(const Endpoints& ep, Registries& reg, const Options& o, const plan::Plan& plan,
                  const CutoverTiming& timing, Progress& progress) {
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

  // The flip must end while every pause still holds, with room for the
  // binds and for frontends whose clocks run ahead.
  auto out_of_time = [&] {
    const auto held = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return held + timing.flip_margin_ms >= budget_ms || now_ms() + timing.flip_margin_ms >= until_ms;
  };
  if (out_of_time())
    throw MoveError::refused("the pause budget (" + std::to_string(o.budget_secs) +
                             "s) elapsed before the flip \xE2\x80\x94 the final delta may be incomplete, so the "
                             "binding was NOT moved");
  for (std::size_t i = 0; i < plan.domains.size(); ++i) {
    const std::string& d = plan.domains[i];
    if (out_of_time())
      throw MoveError::refused("the pause budget (" + std::to_string(o.budget_secs) + "s) ran out before " +
                               safe(d) + " could be bound \xE2\x80\x94 it and the domains after it were NOT moved");
    move_call([&] { return reg.dst_cells.bind_domain(d, ep.dst_cell); });
    progress.dst_bound[i] = true;
    const auto b = move_call([&] { return reg.src_cells.bind_domain(d, ep.dst_cell); });
    progress.src_bound[i] = true;
    out("bound " + safe(d) + " -> " + safe(ep.dst_cell) + " (epoch " + std::to_string(b.epoch) + ")");
  }
  mark_cut_over(ep, o.tenant);
  for (const auto& d : plan.domains) move_call([&] { return reg.src_cells.resume_domain_if(d, reason); });
  const double held = std::chrono::duration<double>(Clock::now() - start).count();
  out("");
  out(fmt::format("CUTOVER COMPLETE. Write-pause held {:.1f}s of a {}s budget.", held, o.budget_secs));
  out("The map takes up to one replication interval to reach the other cells; until then a peer relays to " +
      safe(ep.src_cell) + " and that cell relays on. No mail is lost either way.");
  out("");
  out("Next: verify");
  return 0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : ", ") + safe(n);
  return s;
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
  check_move_allowed(ep, reg, plan);
  Progress progress(plan.domains.size());
  try {
    return cutover_inner(ep, reg, o, plan, timing, progress);
  } catch (const MoveError& e) {
    err("");
    err("cutover failed: " + std::string(e.what()));
  }
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  const std::string budget = std::to_string(o.budget_secs);
  // A domain bound at the destination but not at the source would be Local
  // in both cells: bind it back, or keep its pause until the cells agree.
  std::vector<bool> keep(plan.domains.size());
  std::vector<std::string> moved, stayed;
  for (std::size_t i = 0; i < plan.domains.size(); ++i) {
    if (progress.dst_bound[i] && !progress.src_bound[i]) {
      try {
        reg.dst_cells.bind_domain(plan.domains[i], ep.src_cell);
      } catch (const tolvin::Error&) {
        keep[i] = true;
      }
    }
    (progress.src_bound[i] ? moved : stayed).push_back(plan.domains[i]);
  }
  if (moved.empty()) {
    err("lifting the pause; the tenant stays on " + safe(ep.src_cell));
  } else {
    err("lifting the pause; moved to " + safe(ep.dst_cell) + ": " + joined(moved) + "; still on " +
        safe(ep.src_cell) + ": " + (stayed.empty() ? std::string("none") : joined(stayed)));
  }
  for (std::size_t i = 0; i < plan.domains.size(); ++i) {
    const std::string& d = plan.domains[i];
    if (keep[i]) {
      err("  keeping the pause on " + safe(d) + ": the destination's registry binds it to " + safe(ep.dst_cell) +
          " and the source's does not \xE2\x80\x94 it expires by itself within " + budget + "s");
      continue;
    }
    try {
      reg.src_cells.resume_domain_if(d, reason);
    } catch (const tolvin::Error& e) {
      err("  could not lift the pause on " + safe(d) + ": " + e.what() + " \xE2\x80\x94 it expires by itself within " +
          budget + "s");
    }
  }
  return 1;
}

int abort_move(const Endpoints& ep, Registries& reg, const Options& o) {
  const plan::Plan plan = plan::survey(*ep.src_db, reg.src_prov, o.tenant);
  const std::string reason = pause_reason(o.tenant, ep.dst_cell);
  int status = 0;
  for (const auto& d : plan.domains) {
    // A cutover killed between a domain's two binds left it Local in both
    // cells: route it back before its pause goes, or keep the pause.
    const auto at_dst = move_call([&] { return reg.dst_cells.domain_binding(d); });
    const auto at_src = move_call([&] { return reg.src_cells.domain_binding(d); });
    const auto names = [](const auto& b, const std::string& cell) { return b && !b->deleted && b->cell == cell; };
    if (names(at_dst, ep.dst_cell) && !names(at_src, ep.dst_cell)) {
      try {
        reg.dst_cells.bind_domain(d, ep.src_cell);
        out("bound " + safe(d) + " back to " + safe(ep.src_cell) + " in the destination cell's registry");
      } catch (const tolvin::Error& e) {
        err("  keeping the pause on " + safe(d) + ": the destination's registry binds it to " + safe(ep.dst_cell) +
            " and the source's does not, and binding it back failed: " + e.what());
        status = 1;
        continue;
      }
    }
    if (move_call([&] { return reg.src_cells.resume_domain_if(d, reason); })) {
      out("resumed writes for " + safe(d) + " on " + safe(ep.src_cell));
    } else {
      auto p = move_call([&] { return reg.src_cells.domain_pause(d); });
      out("left the pause on " + safe(d) + " in place: this move did not set it (" +
          safe(p ? p->reason : std::string()) + ")");
    }
  }
  out("");
  out("Nothing else was changed. The tenant is still served by " + safe(ep.src_cell) + "; copied data at " +
      safe(ep.dst_cell) + " is harmless and the next sync will reconcile it.");
  return status;
}

int phase_cutover(const Endpoints& ep, Registries& reg, const Options& o) { return cutover(ep, reg, o); }
int phase_abort(const Endpoints& ep, Registries& reg, const Options& o) { return abort_move(ep, reg, o); }

}  // namespace tolvin::tenantmove
