// tolvin-link-ops: lists, shows, audits and revokes download links. A token
// is read only from standard input, never from the command line, and is
// never printed.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/links/ops.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace ops = links::ops;
using links::LinkError;
using links::LinkView;

constexpr std::string_view kUsage =
    "usage:\n"
    "  tolvin-link-ops list   --tenant T [--account a@d] [--max N] [--state S]\n"
    "  tolvin-link-ops show   (--link HEXPREFIX | --token-stdin)\n"
    "  tolvin-link-ops audit  (--link HEXPREFIX | --token-stdin)\n"
    "  tolvin-link-ops revoke (--link HEXPREFIX | --token-stdin) [--apply]\n"
    "  tolvin-link-ops revoke --tenant T --account a@d --all [--apply]\n"
    "\n"
    "  --tenant T          tenant id (required for list and for bulk revoke)\n"
    "  --account a@d       one sender's links, read from their own index (cheap).\n"
    "                      Without it, list walks every link and filters by tenant.\n"
    "  --link HEXPREFIX    a link id as shown in the LINK column of a listing. It is\n"
    "                      the sha256 of the token: it names a link and is NOT a URL.\n"
    "  --token-stdin       read a token, or a pasted download URL, from stdin. There\n"
    "                      is no --token flag: an argument is visible in `ps`, in\n"
    "                      shell history and in any transcript, and a link token is a\n"
    "                      bearer capability.\n"
    "  --all               with --tenant/--account: revoke every LIVE link they have\n"
    "  --max N             bound the scan                                     [200]\n"
    "  --state S           filter a listing: live|expired|revoked|exhausted|reclaimed\n"
    "  --apply             actually revoke. WITHOUT IT NOTHING IS CHANGED.\n"
    "\n"
    "No output of this tool contains a usable token; the plaintext token is never\n"
    "stored, so a listing has nothing to leak.\n";

constexpr std::string_view kDash = "\xE2\x80\x94";
constexpr uint64_t kMaxBound = 100'000;

std::string refusal(std::string_view problem) { return fmt::format("tolvin-link-ops: {}\n\n{}", problem, kUsage); }

core::CommandLine command_line() {
  core::CommandLine line(std::string(kUsage), {"list", "show", "audit", "revoke"});
  line.refusal = refusal;
  line.on_missing_command = [] { throw core::Usage{refusal("expected one of: list, show, audit, revoke")}; };
  line.on_unknown_command = [](std::string_view word) {
    const bool option = word.size() >= 2 && word[0] == '-';
    throw core::Usage{refusal(std::string(option ? "unknown option " : "unknown subcommand ") +
                              tolvin::core::quoted(word) + "; expected one of: list, show, audit, revoke")};
  };
  line.text("--tenant").only({"list", "revoke"});
  line.text("--account").only({"list", "revoke"});
  line.number("--max", 1)
      .only({"list", "revoke"})
      .says([](std::string_view) { return "--max must be a positive whole number"; })
      .says_when_missing("--max must be a positive whole number");
  line.text("--state").only({"list"});
  line.text("--link").only({"show", "audit", "revoke"});
  line.flag("--token-stdin").only({"show", "audit", "revoke"});
  line.flag("--all").only({"revoke"});
  line.flag("--apply").only({"revoke"});
  return line;
}

struct TokenSelector {
  std::optional<links::LinkId> id;  // none: standard input held no usable token
};
struct PrefixSelector {
  std::string prefix;
};
using Selector = std::variant<TokenSelector, PrefixSelector>;

struct ListPlan {
  std::string tenant;
  std::optional<std::string> account;
  std::optional<std::string> state;
  uint64_t bound = 200;
};
struct ShowPlan {
  Selector selector;
};
struct AuditPlan {
  Selector selector;
};
struct RevokePlan {
  Selector selector;
  bool apply = false;
};
struct RevokeAllPlan {
  std::string tenant;
  std::string account;
  uint64_t bound = 200;
  bool apply = false;
};
using Plan = std::variant<ListPlan, ShowPlan, AuditPlan, RevokePlan, RevokeAllPlan>;

// The token of --token-stdin: one line of standard input, at most a few KiB,
// not echoed by a terminal, and wiped once hashed; none when the line holds
// no token. A standard input that cannot be read (closed, say) is refused
// for what it is, not taken for a token that names no link.
std::optional<links::LinkId> token_from_stdin(const core::Options& args) {
  try {
    const core::SecretBytes line = core::prompt_hidden("");
    return ops::hash_of_token(line.str());
  } catch (const tolvin::Error& e) {
    args.refuse(std::string("--token-stdin: ") + tolvin::core::escape_controls(e.what()));
  }
}

Plan parse(const core::Options& args) {
  const std::string& sub = args.command();
  const bool apply = sub == "revoke" && args.flag("--apply");
  const bool takes_bound = sub == "list" || sub == "revoke";
  const uint64_t bound = takes_bound ? std::min(args.number_or("--max", 200), kMaxBound) : 200;
  const std::optional<std::string> tenant = takes_bound ? args.text("--tenant") : std::nullopt;
  const std::optional<std::string> account = takes_bound ? args.text("--account") : std::nullopt;
  const bool has_tenant = tenant && !tenant->empty();
  if (sub == "list") {
    if (!has_tenant) args.refuse("list needs --tenant");
    const std::optional<std::string> state = args.text("--state");
    if (state && !links::state_from_name(*state))
      args.refuse("--state must be live, expired, revoked, exhausted or reclaimed");
    return ListPlan{*tenant, account, state, bound};
  }
  const bool token_stdin = args.flag("--token-stdin");
  const std::optional<std::string> link = args.text("--link");
  if (token_stdin && link) args.refuse("give --link or --token-stdin, not both");
  if (sub == "revoke" && args.flag("--all")) {
    if (!account || !has_tenant) args.refuse("bulk revoke needs --tenant and --account");
    return RevokeAllPlan{*tenant, *account, bound, apply};
  }
  if (!token_stdin && !link) {
    if (sub == "revoke") args.refuse("revoke needs --link, --token-stdin, or --all with --tenant/--account");
    args.refuse(sub + " needs --link or --token-stdin");
  }
  Selector selector = PrefixSelector{};
  if (link) {
    auto prefix = ops::hex_prefix(*link);
    if (!prefix)
      args.refuse("--link takes a hex link id (an even number of hex characters), as shown in the LINK column of a "
                  "listing");
    selector = PrefixSelector{*prefix};
  } else {
    selector = TokenSelector{token_from_stdin(args)};
  }
  if (sub == "revoke") return RevokePlan{selector, apply};
  if (sub == "audit") return AuditPlan{selector};
  return ShowPlan{selector};
}

void out(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void line(const std::string& text) { out(text + "\n"); }
void err_line(const std::string& text) {
  std::fflush(stdout);
  const std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

struct NoMatch {};
struct Many {
  size_t count = 0;
};
struct Failed {
  std::string text;
};
using Resolved = std::variant<LinkView, NoMatch, Many, Failed>;

Resolved resolve(const store::Store& st, const Selector& selector) {
  try {
    if (const auto* t = std::get_if<TokenSelector>(&selector)) {
      if (!t->id) return NoMatch{};
      auto v = ops::find_by_hash(st, *t->id);
      if (!v) return NoMatch{};
      return std::move(*v);
    }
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
  std::vector<const LinkView*> shown;
  for (const auto& v : views)
    if (!p.state || links::state_name(v.state) == *p.state) shown.push_back(&v);
  if (shown.empty()) {
    line("(no matching links)");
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
  const LinkView& v = std::get<LinkView>(r);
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
    t = ops::revoke_all_for_account(handle, p.tenant, p.account, p.bound, p.apply);
  } catch (const LinkError& e) {
    err_line(std::string("bulk revoke failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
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

int body(const Plan& plan) {
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err_line(std::string("cannot open FoundationDB: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  const store::Store st(*db, std::move(blob));
  const links::Links handle(st);
  return std::visit(
      [&](const auto& p) -> int {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, ListPlan>) return list(st, p);
        else if constexpr (std::is_same_v<P, ShowPlan>) return show(st, p);
        else if constexpr (std::is_same_v<P, AuditPlan>) return audit(st, handle, p);
        else if constexpr (std::is_same_v<P, RevokePlan>) return revoke(st, handle, p);
        else return revoke_all(handle, p);
      },
      plan);
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const Plan plan = parse(command_line().parse(argc, argv));
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(plan); });
  });
}
