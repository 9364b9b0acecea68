/*
 * Carries out one operator command against the store, prints the result and returns 0 or 1 as the
 * exit status. run picks the function by the plan's type and lends the auditing and revoking ones
 * a shared Links handle. Commands that name a single link go through resolve first, which turns a
 * token or id prefix into one view, no match, several matches or a failure. A LinkError is caught
 * within the command and its text escaped before printing. Both revoking commands write nothing
 * unless apply is set.
 */
#include "tolvin/links/commands.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "tolvin/core/text.hpp"

namespace tolvin::links::commands {
namespace {

namespace ops = links::ops;

constexpr std::string_view kDash = "\xE2\x80\x94";

// Writes by length, so a NUL byte inside the text does not cut it short.
void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void line(const std::string& text) { out(text + "\n"); }
void err_line(const std::string& text) {
  // Standard output is buffered separately, so it is flushed first to keep earlier lines ahead of
  // the error when both streams reach the same terminal.
  std::fflush(stdout);
  const std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

struct NoMatch {};
// The count stops at 8, the row limit resolve passes, so 8 can stand for more.
struct Many {
  size_t count = 0;
};
// The text is already escaped, so callers print it as it is.
struct Failed {
  std::string text;
};
using Resolved = std::variant<LinkView, NoMatch, Many, Failed>;

Resolved resolve(const store::Store& st, const Selector& selector) {
  try {
    if (const auto* t = std::get_if<TokenSelector>(&selector)) {
      // Input that held no token counts as no match, without reading the store.
      if (!t->id) return NoMatch{};
      auto v = ops::find_by_hash(st, *t->id);
      if (!v) return NoMatch{};
      return std::move(*v);
    }
    // Two views are enough to make the prefix ambiguous; the higher limit only makes the reported
    // count more useful.
    auto views = ops::find_by_hash_prefix(st, std::get<PrefixSelector>(selector).prefix, 8);
    if (views.empty()) return NoMatch{};
    if (views.size() > 1) return Many{views.size()};
    return std::move(views.front());
  } catch (const LinkError& e) {
    return Failed{tolvin::core::escape_controls(e.what())};
  }
}

constexpr std::string_view kNoSuchLink = "no such link (nothing was changed)";

int list(const store::Store& st, const ListPlan& p) {
  std::vector<LinkView> views;
  bool reached = false;
  try {
    // With an account the sender's own index is read; without one the tenant's links are found by
    // walking the cell's records.
    if (p.account) {
      views = ops::list_for_account(st, p.tenant, *p.account, p.bound);
      reached = views.size() >= p.bound;
    } else {
      auto listing = ops::list_for_tenant(st, p.tenant, p.bound);
      views = std::move(listing.views);
      reached = listing.cut_short;
    }
  } catch (const LinkError& e) {
    err_line(fmt::format("{}: {}", p.account ? "could not read that account's links" : "could not scan links",
                         tolvin::core::escape_controls(e.what())));
    return 1;
  }
  // These point into views, which must stay unchanged until the rows are printed. The state filter
  // runs after the read, so the bound limits links read, not rows shown: 200 read with 3 expired
  // prints 3 links and still the PARTIAL line.
  std::vector<const LinkView*> shown;
  for (const auto& v : views)
    if (!p.state || links::state_name(v.state) == *p.state) shown.push_back(&v);
  if (shown.empty()) {
    line("(no matching links)");
    // An empty listing is a success, unlike a single link that is not found, which gives 1.
    return 0;
  }
  line(ops::list_header());
  for (const LinkView* v : shown) line(ops::render_row(*v));
  line("");
  line(fmt::format("{} link{}", shown.size(), shown.size() == 1 ? "" : "s"));
  if (reached)
    line(fmt::format("PARTIAL {} the {}-record bound was reached. Raise --max, or narrow with --account.", kDash,
                     p.bound));
  return 0;
}

int show(const store::Store& st, const ShowPlan& p) {
  Resolved r = resolve(st, p.selector);
  if (auto* v = std::get_if<LinkView>(&r)) {
    out(ops::render_detail(*v));
    return 0;
  }
  if (std::holds_alternative<NoMatch>(r)) {
    line(std::string(kNoSuchLink));
  } else if (auto* m = std::get_if<Many>(&r)) {
    err_line(fmt::format("{} links start with that id; give more of it", m->count));
  } else {
    err_line("could not read that link: " + std::get<Failed>(r).text);
  }
  return 1;
}

int audit(const store::Store& st, const links::Links& handle, const AuditPlan& p) {
  Resolved r = resolve(st, p.selector);
  if (auto* v = std::get_if<LinkView>(&r)) {
    std::vector<links::AuditRow> rows;
    try {
      // The audit read needs tenant and owner, which the operator did not give, so they come from
      // the record just resolved. resolve's own catch does not cover this second read.
      rows = handle.audit(v->record.tenant, v->record.owner, v->id);
    } catch (const LinkError& e) {
      err_line(std::string("could not read the audit trail: ") + tolvin::core::escape_controls(e.what()));
      return 1;
    }
    out(ops::render_audit(*v, rows));
    return 0;
  }
  if (std::holds_alternative<NoMatch>(r)) {
    line(std::string(kNoSuchLink));
  } else if (auto* m = std::get_if<Many>(&r)) {
    line(fmt::format("{} links share that prefix; give more characters", m->count));
  } else {
    err_line("could not read the link: " + std::get<Failed>(r).text);
  }
  return 1;
}

int revoke(const store::Store& st, const links::Links& handle, const RevokePlan& p) {
  Resolved r = resolve(st, p.selector);
  if (std::holds_alternative<NoMatch>(r)) {
    line(std::string(kNoSuchLink));
    return 1;
  }
  if (auto* m = std::get_if<Many>(&r)) {
    err_line(fmt::format("{} links start with that id; give more of it", m->count));
    return 1;
  }
  if (auto* f = std::get_if<Failed>(&r)) {
    err_line("could not read that link: " + f->text);
    return 1;
  }
  // The three other outcomes must have returned by now, or std::get would throw.
  const LinkView& v = std::get<LinkView>(r);
  // Checked before apply, so a link that is no longer live is left alone with status 0 in a dry
  // run and a real one alike.
  if (v.state != links::LinkState::Live) {
    line(fmt::format("{} is already {} {} nothing to revoke.", v.short_id(), links::state_name(v.state), kDash));
    return 0;
  }
  if (!p.apply) {
    line(ops::list_header());
    line(ops::render_row(v));
    line("");
    line(fmt::format("DRY RUN {} nothing was changed. Re-run with --apply to revoke this link. Revocation takes "
                     "effect on the very next request and cannot be undone.",
                     kDash));
    return 0;
  }
  bool revoked = false;
  try {
    // The state seen by resolve may be out of date here. revoke reads the record again in its own
    // transaction, and its answer, not v.state, decides which line is printed.
    revoked = handle.revoke(v.id);
  } catch (const LinkError& e) {
    err_line(std::string("could not revoke: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  if (revoked) {
    line("revoked " + v.short_id());
    line("  the next request for it gets 410 Gone");
    line("  its bytes are released by tolvin-link-sweep after the reclaim grace, not now");
  } else {
    line(v.short_id() + " was already revoked");
  }
  return 0;
}

int revoke_all(const links::Links& handle, const RevokeAllPlan& p) {
  ops::RevokeTally t;
  try {
    // If this throws partway, revocations already made stay made, while t keeps its zeros; that is
    // why the failure path prints no counts.
    t = ops::revoke_all_for_account(handle, p.tenant, p.account, p.bound, p.apply);
  } catch (const LinkError& e) {
    err_line(std::string("bulk revoke failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  // These two lines are printed even for zeros, so an account without links reports 0 examined and
  // still gives status 0.
  line(fmt::format("examined {} link{}", t.examined, t.examined == 1 ? "" : "s"));
  line(fmt::format("{} {}", t.revoked, p.apply ? "revoked" : "would be revoked"));
  if (t.finished != 0)
    line(fmt::format("{} already finished (revoked, expired, exhausted or reclaimed) {} left alone", t.finished,
                     kDash));
  if (t.missing != 0) line(fmt::format("{} index rows with no record (retention removed the record)", t.missing));
  if (!p.apply) {
    line("");
    line(fmt::format("DRY RUN {} nothing was changed. Re-run with --apply.", kDash));
  }
  return 0;
}

}  // namespace

int run(const store::Store& st, const Plan& plan) {
  // The handle keeps a reference to the store, so it must not outlive st.
  const links::Links handle(st);
  return std::visit(
      [&](const auto& p) -> int {
        using P = std::decay_t<decltype(p)>;
        // The last branch takes whatever type is left. A new plan type without its own branch
        // would reach revoke_all and fail to compile unless it converts to RevokeAllPlan.
        if constexpr (std::is_same_v<P, ListPlan>) return list(st, p);
        else if constexpr (std::is_same_v<P, ShowPlan>) return show(st, p);
        else if constexpr (std::is_same_v<P, AuditPlan>) return audit(st, handle, p);
        else if constexpr (std::is_same_v<P, RevokePlan>) return revoke(st, handle, p);
        else return revoke_all(handle, p);
      },
      plan);
}

}  // namespace tolvin::links::commands
