// tolvin-cell-ops: the cell records, the domain-to-cell bindings, the write
// pauses and the serving-fence audit of the cell it runs on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/admin/cells.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
using admin::cells::CellRecord;
using admin::cells::CellRegistry;
using admin::cells::CellStatus;
namespace route = admin::cells::route;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-cell-ops list\n"
    "  tolvin-cell-ops show  --cell <id>\n"
    "  tolvin-cell-ops put   --cell <id> [--status active|draining|down]\n"
    "                        [--smtp h:25] [--https URL] [--imap h:143] [--pop3 h:110]\n"
    "                        [--sieve h:4190] [--download h:8081] [--capacity N] [--yes]\n"
    "  tolvin-cell-ops bind  --domain <name> --cell <id> --yes\n"
    "  tolvin-cell-ops unbind --domain <name> --yes\n"
    "  tolvin-cell-ops route --domain <name>\n"
    "  tolvin-cell-ops audit --domains example.com,example.org\n"
    "  tolvin-cell-ops pauses\n"
    "  tolvin-cell-ops pause  --domain <name> --secs N --reason <why> --yes\n"
    "  tolvin-cell-ops resume --domain <name>\n"
    "\n"
    "pause holds a domain's WRITES still on this cell (reads keep working)\n"
    "for a bounded window. It is the cutover step of a tenant move, and it\n"
    "LIFTS ITSELF when the window ends even if nothing lifts it.\n"
    "\n"
    "bind MOVES a domain's mail: the named cell begins serving it and the\n"
    "previous owner stops. Reversible, but not invisible.\n"
    "\n"
    "It knows the cell it runs on only from TOLVIN_CELL_ID: run it on a cell,\n"
    "with the cell's environment file loaded.\n";

constexpr uint64_t kMaxPauseSecs = 300;

void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}
void line(std::string_view text) { say(stdout, std::string(text) + "\n"); }

// Ends the run before the database is opened.
struct Exit {
  int status;
};
[[noreturn]] void refuse(std::string_view text, int status) {
  say(stderr, text);
  throw Exit{status};
}

struct Plan {
  std::string sub;
  std::optional<std::string> cell, domain;
  uint64_t secs = 60;
  std::optional<CellStatus> status;
  std::optional<uint64_t> capacity;
  std::string local;
};

// Shown for an endpoint that is not set.
std::string endpoint(const std::string& text) { return text.empty() ? "-" : core::escape_controls(text); }

std::string describe(const CellRecord& c) {
  return core::pad_end(core::escape_controls(c.id), 10) + " " + core::pad_end(core::ascii_lower(admin::cells::display_name(c.status)), 9) +
         " smtp=" + core::pad_end(endpoint(c.smtp), 22) + " imap=" + core::pad_end(endpoint(c.imap), 22) +
         " pop3=" + core::pad_end(endpoint(c.pop3), 22) + " sieve=" + core::pad_end(endpoint(c.sieve), 22) +
         " dl=" + core::pad_end(endpoint(c.download), 22) + " https=" + endpoint(c.https) +
         " mailboxes=" + std::to_string(c.mailboxes) + " capacity=" + std::to_string(c.capacity);
}

uint64_t staleness_ms() {
  const uint64_t secs = core::settings::number(core::settings::kCellServingStalenessSecs);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = core::trim_unicode_ws(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

int run_put(const CellRegistry& reg, const core::Options& args, const Plan& p) {
  // Read, overlaid and written in one transaction: figures other writers
  // keep (mailboxes) survive.
  CellRecord written = reg.update_cell(*p.cell, [&](CellRecord& rec) {
    if (p.status) rec.status = *p.status;
    const std::pair<const char*, std::string CellRecord::*> endpoints[] = {
        {"--smtp", &CellRecord::smtp},   {"--https", &CellRecord::https}, {"--imap", &CellRecord::imap},
        {"--pop3", &CellRecord::pop3},   {"--sieve", &CellRecord::sieve}, {"--download", &CellRecord::download}};
    for (const auto& [option, member] : endpoints)
      if (auto v = args.text(option)) rec.*member = *v;
    if (p.capacity) rec.capacity = *p.capacity;
  });
  line(describe(written));
  return 0;
}

int run_bind(const CellRegistry& reg, const Plan& p) {
  if (!reg.get_cell(*p.cell)) {
    say(stderr, "refusing: no cell " + core::quoted(*p.cell) + " is registered. Add it with `put` first.\n");
    return 1;
  }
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
  std::visit(
      [&](const auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, route::Local>) {
          line(d + ": LOCAL (" + core::escape_controls(p.local) + ")");
        } else if constexpr (std::is_same_v<R, route::Paused>) {
          const uint64_t now = admin::cells::now_ms();
          line(d +
               ": PAUSED \xE2\x80\x94 this cell owns it and is holding its WRITES still (a tenant move). Reads are "
               "being served normally; deliveries get 451 and senders retry. It lifts by itself in " +
               std::to_string(r.until_ms > now ? (r.until_ms - now) / 1000 : 0) + "s even if nothing lifts it.");
        } else if constexpr (std::is_same_v<R, route::NeverSynced> || std::is_same_v<R, route::Stale>) {
          std::string age = "never synced";
          if constexpr (std::is_same_v<R, route::Stale>) age = std::to_string(r.age_ms) + "ms";
          line(d + ": REFUSED \xE2\x80\x94 the map is stale (age " + age + ", limit " + std::to_string(r.limit_ms) +
               "ms). This cell has lost touch with its peers and will not claim a domain it cannot confirm it "
               "still owns.");
        } else if constexpr (std::is_same_v<R, route::Remote>) {
          line(d + ": REMOTE -> " + core::escape_controls(r.cell.id) + " (" + endpoint(r.cell.smtp) + ")");
        } else if constexpr (std::is_same_v<R, route::RemoteDown>) {
          line(d + ": REMOTE -> " + core::escape_controls(r.cell.id) + " \xE2\x80\x94 that cell is " +
               std::string(admin::cells::display_name(r.cell.status)) +
               ", so mail for this domain is deferred rather than served here");
        } else {
          line(d +
               ": UNKNOWN \xE2\x80\x94 no binding. With peers registered this is REFUSED, not served locally. Bind "
               "it if this cell owns it.");
        }
      },
      reg.route_for_domain(*p.domain));
  return 0;
}

int run_audit(const CellRegistry& reg, const core::Options& args) {
  const auto report = reg.audit_local_ownership(split_names(*args.text("--domains")));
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
  return 1;
}

int run_pauses(const CellRegistry& reg, const Plan& p) {
  const auto pauses = reg.list_pauses();
  if (pauses.empty()) line("no write-pause is in force on " + core::escape_controls(p.local));
  for (const auto& pause : pauses) {
    const uint64_t now = admin::cells::now_ms();
    line(core::escape_controls(pause.domain) + ": paused, " +
         std::to_string(pause.until_ms > now ? (pause.until_ms - now) / 1000 : 0) + "s left \xE2\x80\x94 " +
         core::escape_controls(pause.reason));
  }
  return 0;
}

int run_pause(const CellRegistry& reg, const core::Options& args, const Plan& p) {
  const uint64_t until = admin::cells::now_ms() + p.secs * 1000;
  auto rec = reg.pause_domain(*p.domain, until, *args.text("--reason"));
  line(core::escape_controls(rec.domain) + ": WRITES PAUSED for " + std::to_string(p.secs) + "s \xE2\x80\x94 " +
       core::escape_controls(rec.reason));
  line("Reads are unaffected. It lifts itself at " + std::to_string(rec.until_ms) +
       " even if nothing lifts it; `resume` lifts it now.");
  return 0;
}

int body(const core::Options& args, const Plan& p) {
  const uint64_t staleness = staleness_ms();
  CellRegistry reg(fdb::Database::open(), p.local);
  reg.serving_staleness_ms = staleness;
  if (p.sub == "list") {
    const auto cells = reg.list_cells();
    if (cells.empty()) line("no cells registered (single-cell deployment; every route is local)");
    for (const auto& c : cells) line(describe(c) + (c.id == p.local ? " <- this cell" : ""));
    return 0;
  }
  if (p.sub == "show") {
    auto c = reg.get_cell(*p.cell);
    if (!c) {
      line("no such cell: " + core::escape_controls(*p.cell));
      return 1;
    }
    line(describe(*c));
    return 0;
  }
  if (p.sub == "put") return run_put(reg, args, p);
  if (p.sub == "bind") return run_bind(reg, p);
  if (p.sub == "unbind") return run_unbind(reg, p);
  if (p.sub == "route") return run_route(reg, p);
  if (p.sub == "audit") return run_audit(reg, args);
  if (p.sub == "pauses") return run_pauses(reg, p);
  if (p.sub == "pause") return run_pause(reg, args, p);
  reg.resume_domain(*p.domain);
  line(core::escape_controls(*p.domain) + ": writes resumed on " + p.local);
  return 0;
}

core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"list", "show", "put", "bind", "unbind", "route", "audit", "pauses", "pause", "resume"});
  line.text("--cell").only({"show", "put", "bind"});
  line.text("--domain").only({"bind", "unbind", "route", "pause", "resume"});
  line.text("--domains").only({"audit"});
  line.number("--secs", 1).only({"pause"}).says([](std::string_view v) {
    return "--secs must be a positive number of seconds (got " + core::quoted(v) + ")";
  });
  line.text("--reason").only({"pause"});
  line.text("--status").only({"put"});
  line.number("--capacity").only({"put"}).says([](std::string_view v) {
    return "--capacity must be a whole number of mailboxes (got " + core::quoted(v) + ")";
  });
  for (const char* endpoint : {"--smtp", "--https", "--imap", "--pop3", "--sieve", "--download"})
    line.text(endpoint).only({"put"});
  line.flag("--yes").only({"put", "bind", "unbind", "pause"});
  return line;
}

Plan read_plan(const core::Options& args) {
  Plan p;
  p.sub = args.command();
  p.cell = args.text("--cell");
  p.domain = args.text("--domain");
  const bool needs_cell = p.sub == "show" || p.sub == "put" || p.sub == "bind";
  const bool needs_domain =
      p.sub == "bind" || p.sub == "unbind" || p.sub == "route" || p.sub == "pause" || p.sub == "resume";
  if (needs_cell && !p.cell) args.refuse("--cell is required for " + p.sub);
  if (needs_domain && !p.domain) args.refuse("--domain is required for " + p.sub);
  if (p.sub == "audit" && !args.text("--domains")) args.refuse("--domains is required for audit");
  p.secs = args.number_or("--secs", 60);
  const bool yes = args.flag("--yes");
  if (p.sub == "pause") {
    if (p.secs > kMaxPauseSecs)
      refuse("--secs " + std::to_string(p.secs) + " exceeds the " + std::to_string(kMaxPauseSecs) +
                 "s maximum a write-pause may be set for. That ceiling is the bound the gate asks for; it is not a "
                 "default to raise.\n",
             2);
    if (!args.text("--reason"))
      refuse("pause needs --reason. It is the only explanation anyone finds in a log at three in the morning, and it "
             "reaches the operator who has to decide whether to lift it.\n",
             2);
    if (!yes)
      refuse("pause REFUSES WRITES for " + core::escape_controls(*p.domain) + " on this cell for " + std::to_string(p.secs) +
                 "s.\n\nReads keep working; senders get a temporary failure and retry, so no mail is lost. It lifts "
                 "itself when the window ends.\n\nRe-run with --yes.\n",
             1);
  }
  if (auto v = args.text("--status")) {
    if (*v == "active") p.status = CellStatus::Active;
    else if (*v == "draining") p.status = CellStatus::Draining;
    else if (*v == "down") p.status = CellStatus::Down;
    else refuse("--status must be one of: active, draining, down (got " + core::quoted(*v) + ")\n", 2);
  }
  p.capacity = args.number("--capacity");
  if (p.sub == "bind" && !yes)
    refuse("About to bind " + core::escape_controls(*p.domain) + " to cell " + core::escape_controls(*p.cell) +
               ".\n"
               "From the moment this commits, that cell serves the domain's mail and\n"
               "the previous owner FENCES it \xE2\x80\x94 it stops serving mailboxes whose data\n"
               "it still holds. Nothing is deleted and binding it back reverses it.\n"
               "Re-run with --yes to proceed.\n",
           1);
  if (p.sub == "unbind" && !yes)
    refuse("About to UNBIND " + core::escape_controls(*p.domain) +
               ".\n"
               "The domain will then belong to no cell, and on a cell with peers an\n"
               "unbound domain is REFUSED by every protocol surface \xE2\x80\x94 this is for a\n"
               "domain leaving the platform, not for moving one. To MOVE a domain,\n"
               "`bind` it to the new cell instead: that is one atomic change with no\n"
               "window in which nobody owns it.\n"
               "Re-run with --yes to proceed.\n",
           1);
  const auto cell = core::settings::text(core::settings::kCellId);
  if (!cell)
    refuse("TOLVIN_CELL_ID is not set. Run this on a cell, with its environment:\n"
           "  set -a; . /etc/quenlark/tolvind.env; set +a; tolvin-cell-ops ...\n",
           2);
  p.local = *cell;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    log::install_standard(log::Stream::Stdout, log::Level::Warn);
    const core::Options args = command_line().parse(argc, argv);
    Plan plan;
    try {
      plan = read_plan(args);
    } catch (const Exit& e) {
      return e.status;
    }
    fdb::Network network;
    return body(args, plan);
  });
}
