// tolvin-cell-ops: the cell records, the domain-to-cell bindings, the write
// pauses and the serving-fence audit of the cell it runs on.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/cell_ops.hpp"
#include "tolvin/admin/cells.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
using admin::cells::CellRegistry;
using admin::cells::CellStatus;
using admin::cells::ops::Plan;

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

// Inclusive bound: --secs 300 is accepted and 301 refused. The refusal text is built from this
// constant, so the two cannot drift apart.
constexpr uint64_t kMaxPauseSecs = 300;

void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Ends the run before the database is opened.
struct Exit {
  int status;
};
// Prints the text as given, so callers supply the final newline, then throws Exit. Only the try
// block in main around read_plan catches it, so call it from nowhere else. Status 2 marks unusable
// input, status 1 a change that still needs --yes.
[[noreturn]] void refuse(std::string_view text, int status) {
  say(stderr, text);
  throw Exit{status};
}

// Converts the setting to milliseconds and saturates. 30 gives 30000; 18446744073709552 is one
// above the limit and gives the largest uint64_t, where a plain multiplication would wrap round to
// 384 ms.
uint64_t staleness_ms() {
  const uint64_t secs = core::settings::number(core::settings::kCellServingStalenessSecs);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

// Trims each comma-separated piece and skips empty ones, so "a.example, ,b.example" gives two
// names. Case, order and duplicates stay as typed.
std::vector<std::string> split_names(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    std::string_view piece = core::trim_unicode_ws(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would leave the text unchanged
    // and loop without end.
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// Names the subcommands and ties each option to those that take it. read_plan compares against the
// same words, so a new subcommand may need a place in its needs_cell and needs_domain tests as
// well.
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

// Checks run from required options to per-command rules to the cell's own id. All of it happens
// before the database is opened, so a refusal has changed nothing there.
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
  // Sixty seconds when --secs is absent. The value is filled in for every subcommand, but the
  // ceiling below is tested for pause alone.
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
    // Asked last among the pause checks, so the confirmation quotes a length that is already
    // within the ceiling.
    if (!yes)
      refuse("pause REFUSES WRITES for " + core::escape_controls(*p.domain) + " on this cell for " + std::to_string(p.secs) +
                 "s.\n\nReads keep working; senders get a temporary failure and retry, so no mail is lost. It lifts "
                 "itself when the window ends.\n\nRe-run with --yes.\n",
             1);
  }
  // Matching is exact and case-sensitive, so Active is refused. Without --status the field keeps
  // the value Plan gives it.
  if (auto v = args.text("--status")) {
    if (*v == "active") p.status = CellStatus::Active;
    else if (*v == "draining") p.status = CellStatus::Draining;
    else if (*v == "down") p.status = CellStatus::Down;
    else refuse("--status must be one of: active, draining, down (got " + core::quoted(*v) + ")\n", 2);
  }
  p.capacity = args.number("--capacity");
  p.smtp = args.text("--smtp");
  p.https = args.text("--https");
  p.imap = args.text("--imap");
  p.pop3 = args.text("--pop3");
  p.sieve = args.text("--sieve");
  p.download = args.text("--download");
  // The dereference relies on the earlier refusal of an audit without --domains; the one for
  // --reason below leans on the pause check in the same way.
  if (p.sub == "audit") p.domains = split_names(*args.text("--domains"));
  if (p.sub == "pause") p.reason = *args.text("--reason");
  // Without --yes, bind and unbind explain their effect and end with status 1, so a script can
  // tell a missing confirmation from the input errors that refuse reports as 2.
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
  // Checked last, so option mistakes and confirmation texts show up even where the cell's
  // environment is not loaded.
  const auto cell = core::settings::text(core::settings::kCellId);
  if (!cell)
    refuse("TOLVIN_CELL_ID is not set. Run this on a cell, with its environment:\n"
           "  set -a; . /etc/quenlark/tolvind.env; set +a; tolvin-cell-ops ...\n",
           2);
  p.local = *cell;
  return p;
}

// The staleness window has to be on the registry before run uses it. Its setting is read first,
// ahead of opening the database.
int body(const Plan& p) {
  const uint64_t staleness = staleness_ms();
  CellRegistry reg(fdb::Database::open(), p.local);
  reg.serving_staleness_ms = staleness;
  return admin::cells::ops::run(reg, p);
}

}  // namespace

// The command line becomes a Plan, which then runs against a registry for the local cell. Parsing
// sits outside the try block, so its errors pass to program_main, while an Exit from read_plan
// becomes the return value here. The network starts only after the plan is accepted.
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
    return body(plan);
  });
}
