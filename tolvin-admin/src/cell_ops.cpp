/*
 * Carries out one parsed cell command against the registry and prints the outcome as text. run
 * picks a handler by the subcommand's name; the handler reads or changes the registry, prints what
 * the registry returned and gives the exit status. Stored text is escaped before printing in the
 * handlers, so control characters in a record do not reach the terminal. The handlers rely on the
 * plan carrying the cell or domain their subcommand needs, since they dereference these without a
 * test.
 */
#include "tolvin/admin/cell_ops.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "tolvin/core/text.hpp"

namespace tolvin::admin::cells::ops {
namespace {

namespace core = tolvin::core;

void say(std::FILE* stream, std::string_view text) {
  // Written by length, not as a C string, and flushed at once so that lines on stdout and stderr
  // keep their order when both go to one place.
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
void line(std::string_view text) { say(stdout, std::string(text) + "\n"); }

// Shown for an endpoint that is not set.
std::string endpoint(const std::string& text) { return text.empty() ? "-" : core::escape_controls(text); }

// One line per cell with padded columns, so the rows of a listing align. The unset mark from
// endpoint is padded like a real value; https is left unpadded.
std::string describe(const CellRecord& c) {
  return core::pad_end(core::escape_controls(c.id), 10) + " " + core::pad_end(core::ascii_lower(display_name(c.status)), 9) +
         " smtp=" + core::pad_end(endpoint(c.smtp), 22) + " imap=" + core::pad_end(endpoint(c.imap), 22) +
         " pop3=" + core::pad_end(endpoint(c.pop3), 22) + " sieve=" + core::pad_end(endpoint(c.sieve), 22) +
         " dl=" + core::pad_end(endpoint(c.download), 22) + " https=" + endpoint(c.https) +
         " mailboxes=" + std::to_string(c.mailboxes) + " capacity=" + std::to_string(c.capacity);
}

int run_put(const CellRegistry& reg, const Plan& p) {
  // Read, overlaid and written in one transaction: figures other writers
  // keep (mailboxes) survive.
  CellRecord written = reg.update_cell(*p.cell, [&](CellRecord& rec) {
    // An option that was not given leaves the stored value alone, so a put with only a capacity
    // changes just that figure.
    if (p.status) rec.status = *p.status;
    // Pairs each optional in the plan with the record field it overrides, so one loop handles all
    // six. A new endpoint needs a row here and a column in describe.
    const std::pair<const std::optional<std::string>*, std::string CellRecord::*> endpoints[] = {
        {&p.smtp, &CellRecord::smtp}, {&p.https, &CellRecord::https}, {&p.imap, &CellRecord::imap},
        {&p.pop3, &CellRecord::pop3}, {&p.sieve, &CellRecord::sieve}, {&p.download, &CellRecord::download}};
    for (const auto& [value, member] : endpoints)
      if (*value) rec.*member = **value;
    if (p.capacity) rec.capacity = *p.capacity;
  });
  line(describe(written));
  return 0;
}

int run_bind(const CellRegistry& reg, const Plan& p) {
  // Binding to an unregistered cell is refused before anything is written, so a mistyped id does
  // not become a domain's owner.
  if (!reg.get_cell(*p.cell)) {
    say(stderr, "refusing: no cell " + core::quoted(*p.cell) + " is registered. Add it with `put` first.\n");
    return 1;
  }
  // Read before the bind, because afterwards the old owner is no longer visible. It only chooses
  // the wording: newly bound, already there, or moved from one cell to another.
  auto before = reg.domain_binding(*p.domain);
  auto written = reg.bind_domain(*p.domain, *p.cell);
  const std::string epoch = " (epoch " + std::to_string(written.epoch) + ")";
  const std::string cell = core::escape_controls(written.cell);
  if (!before)
    line(core::escape_controls(*p.domain) + ": bound to " + cell + epoch);
  else if (before->cell == written.cell)
    line(core::escape_controls(*p.domain) + ": already " + cell + epoch);
  else
    line(core::escape_controls(*p.domain) + ": " + core::escape_controls(before->cell) + " -> " + cell + epoch);
  return 0;
}

int run_unbind(const CellRegistry& reg, const Plan& p) {
  // The earlier binding is needed only for the message; the tombstone is written either way, and
  // its epoch is printed in both cases.
  auto before = reg.domain_binding(*p.domain);
  auto tomb = reg.unbind_domain(*p.domain);
  if (before)
    line(core::escape_controls(*p.domain) + ": unbound from " + core::escape_controls(before->cell) + " (tombstone at epoch " +
         std::to_string(tomb.epoch) + ")");
  else
    line(core::escape_controls(*p.domain) + ": was not bound here; wrote a tombstone at epoch " + std::to_string(tomb.epoch) +
         " anyway, so a peer's copy cannot bring it back");
  return 0;
}

int run_route(const CellRegistry& reg, const Plan& p) {
  // The fence as the service holds it: peer cells and the map's last sync,
  // so a stale or never-synced map refuses as it would there.
  reg.audit_local_ownership({});
  const std::string d = core::escape_controls(*p.domain);
  // Each route type gets its own wording, chosen at compile time. The final else takes whatever is
  // not named above it, so a new route type would be reported as UNKNOWN until it has a branch.
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, route::Local>) {
          line(d + ": LOCAL (" + core::escape_controls(p.local) + ")");
        } else if constexpr (std::is_same_v<R, route::Paused>) {
          // The times are unsigned, so the comparison below guards the subtraction: a pause that
          // has just run out shows 0 and does not wrap. With 1500 ms left it shows 1s, as the
          // division rounds down.
          const uint64_t now = now_ms();
          line(d +
               ": PAUSED \xE2\x80\x94 this cell owns it and is holding its WRITES still (a tenant move). Reads are "
               "being served normally; deliveries get 451 and senders retry. It lifts by itself in " +
               std::to_string(r.until_ms > now ? (r.until_ms - now) / 1000 : 0) + "s even if nothing lifts it.");
        } else if constexpr (std::is_same_v<R, route::NeverSynced> || std::is_same_v<R, route::Stale>) {
          std::string age = "never synced";
          // Only Stale carries an age, so this needs a compile-time test of its own; an ordinary
          // if would not compile for NeverSynced.
          if constexpr (std::is_same_v<R, route::Stale>) age = std::to_string(r.age_ms) + "ms";
          line(d + ": REFUSED \xE2\x80\x94 the map is stale (age " + age + ", limit " + std::to_string(r.limit_ms) +
               "ms). This cell has lost touch with its peers and will not claim a domain it cannot confirm it "
               "still owns.");
        } else if constexpr (std::is_same_v<R, route::Remote>) {
          line(d + ": REMOTE -> " + core::escape_controls(r.cell.id) + " (" + endpoint(r.cell.smtp) + ")");
        } else if constexpr (std::is_same_v<R, route::RemoteDown>) {
          line(d + ": REMOTE -> " + core::escape_controls(r.cell.id) + " \xE2\x80\x94 that cell is " +
               std::string(display_name(r.cell.status)) +
               ", so mail for this domain is deferred rather than served here");
        } else {
          line(d +
               ": UNKNOWN \xE2\x80\x94 no binding. With peers registered this is REFUSED, not served locally. Bind "
               "it if this cell owns it.");
        }
      },
      reg.route_for_domain(*p.domain));
  // Every verdict returns 0, including REFUSED and UNKNOWN: the command succeeds by reporting the
  // route. Scripts that need a failing status can use the audit.
  return 0;
}

int run_audit(const CellRegistry& reg, const Plan& p) {
  // Checks the names given in the plan and prints the totals first, so the age of the map is
  // visible next to the verdict. A missing age is shown as "-".
  const auto report = reg.audit_local_ownership(p.domains);
  line("checked=" + std::to_string(report.checked) + " peers=" + std::to_string(report.peers) +
       " map_age=" + (report.map_age_ms ? std::to_string(*report.map_age_ms) + "ms" : std::string("-")) +
       " never_synced=" + (report.never_synced ? "true" : "false"));
  if (report.fenced.empty()) {
    line("no fenced domains: every name checked is still ours to serve");
    return 0;
  }
  for (const auto& f : report.fenced)
    line("FENCED " + core::escape_controls(f.domain) + " -> " + core::escape_controls(f.cell) + " (epoch " +
         std::to_string(f.epoch) + ")");
  // One fenced domain is enough for status 1, which lets a script act on the result without
  // reading the lines.
  return 1;
}

int run_pauses(const CellRegistry& reg, const Plan& p) {
  const auto pauses = reg.list_pauses();
  // With no pauses the loop below does nothing, so this is the only output; status 0 is returned
  // in both cases.
  if (pauses.empty()) line("no write-pause is in force on " + core::escape_controls(p.local));
  for (const auto& pause : pauses) {
    // The clock is read again for each pause, and one that ran out after the listing shows 0s
    // left.
    const uint64_t now = now_ms();
    line(core::escape_controls(pause.domain) + ": paused, " +
         std::to_string(pause.until_ms > now ? (pause.until_ms - now) / 1000 : 0) + "s left \xE2\x80\x94 " +
         core::escape_controls(pause.reason));
  }
  return 0;
}

int run_pause(const CellRegistry& reg, const Plan& p) {
  // The plan gives seconds and the registry takes an absolute time in milliseconds: 90 seconds
  // means now plus 90000.
  const uint64_t until = now_ms() + p.secs * 1000;
  auto rec = reg.pause_domain(*p.domain, until, p.reason);
  line(core::escape_controls(rec.domain) + ": WRITES PAUSED for " + std::to_string(p.secs) + "s \xE2\x80\x94 " +
       core::escape_controls(rec.reason));
  // The end time printed is the one in the returned record, not the one asked for, so the line
  // shows what is actually in force.
  line("Reads are unaffected. It lifts itself at " + std::to_string(rec.until_ms) +
       " even if nothing lifts it; `resume` lifts it now.");
  return 0;
}

}  // namespace

int run(const CellRegistry& reg, const Plan& p) {
  if (p.sub == "list") {
    const auto cells = reg.list_cells();
    if (cells.empty()) line("no cells registered (single-cell deployment; every route is local)");
    // The cell whose id equals the plan's local id is marked, which shows the operator where the
    // command is running.
    for (const auto& c : cells) line(describe(c) + (c.id == p.local ? " <- this cell" : ""));
    return 0;
  }
  if (p.sub == "show") {
    auto c = reg.get_cell(*p.cell);
    // An unknown cell gives status 1, so show can also serve as a test of whether a cell is
    // registered.
    if (!c) {
      line("no such cell: " + core::escape_controls(*p.cell));
      return 1;
    }
    line(describe(*c));
    return 0;
  }
  if (p.sub == "put") return run_put(reg, p);
  if (p.sub == "bind") return run_bind(reg, p);
  if (p.sub == "unbind") return run_unbind(reg, p);
  if (p.sub == "route") return run_route(reg, p);
  if (p.sub == "audit") return run_audit(reg, p);
  if (p.sub == "pauses") return run_pauses(reg, p);
  if (p.sub == "pause") return run_pause(reg, p);
  // Reached by any subcommand not matched above, so names must be checked before run is called: an
  // unknown one would lift a pause here.
  reg.resume_domain(*p.domain);
  line(core::escape_controls(*p.domain) + ": writes resumed on " + p.local);
  return 0;
}

}  // namespace tolvin::admin::cells::ops
