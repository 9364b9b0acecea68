// tolvin-invite: issues, lists, shows and revokes signup invitations, and
// prints the local parts a signup can never claim.
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/invite.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace {

using namespace tolvin;
using admin::invite::InviteRecord;

constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-invite new --domain <domain> [--uses N] [--days N]\n"
    "                    [--quota-mb N] [--note <text>] [--tenant <id>]\n"
    "  tolvin-invite list\n"
    "  tolvin-invite show --code-stdin\n"
    "  tolvin-invite show --id <id>\n"
    "  tolvin-invite revoke --code-stdin --yes\n"
    "  tolvin-invite revoke --id <id> --yes      (the short id shown by `list`)\n"
    "  tolvin-invite reserved                    (local parts nobody may sign up as)\n"
    "\n"
    "--days 0 issues an invitation that never expires (default 14 days).\n"
    "The code is printed once by `new` and is not recoverable afterwards: only its\n"
    "hash is stored, so that reading the database cannot hand out working invites.\n";

constexpr const char* kNoCodeOption =
    "tolvin-invite takes no code as an argument: an argument is visible in `ps`,\n"
    "in shell history, and in any transcript. Give --code-stdin and type the\n"
    "code at the prompt, or pipe it in.\n";

constexpr std::string_view kReserved[] = {
    "postmaster", "hostmaster", "webmaster",    "abuse",         "noc",          "security",  "usenet",
    "news",       "uucp",       "ftp",          "www",           "info",         "marketing", "sales",
    "support",    "admin",      "administrator", "root",         "dmarc",        "dkim",      "spf",
    "tls-report", "mailer-daemon", "mailerdaemon", "daemon",     "noreply",      "no-reply",  "donotreply",
    "do-not-reply", "bounces",  "bounce",       "null",          "nobody",       "system",    "help",
    "billing",    "legal",      "privacy"};

constexpr uint64_t kMiB = 1'048'576;
constexpr uint64_t kDaySecs = 86'400;

struct NewPlan {
  std::string domain;
  std::optional<std::string> tenant;
  uint32_t uses = 1;
  uint64_t days = 14;
  uint64_t quota_bytes = 0;
  std::string note;
};
struct ListPlan {};
struct ShowPlan {
  bool by_id = false;
  std::string id;          // by id: trimmed and lower-cased
  core::SecretBytes code;  // by code: as typed
};
struct RevokePlan {
  bool by_id = false;
  std::string id;          // by id: trimmed and lower-cased
  core::SecretBytes code;  // by code: as typed
};
using InvitePlan = std::variant<NewPlan, ListPlan, ShowPlan, RevokePlan>;

void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Ends the program before the database is touched.
struct Exit {
  int status;
};

[[noreturn]] void refuse(std::string_view text, int status) {
  say(stderr, text);
  throw Exit{status};
}

// The largest --quota-mb whose bytes fit the record.
constexpr uint64_t kMaxQuotaMb = std::numeric_limits<uint64_t>::max() / kMiB;

core::CommandLine command_line() {
  core::CommandLine line(kUsage, {"new", "list", "show", "revoke", "reserved"});
  auto not_a_number = [](std::string name) {
    return [name](std::string_view v) { return name + " must be a number, got " + core::quoted(v); };
  };
  line.text("--domain").only({"new"});
  line.text("--tenant").only({"new"});
  line.number("--uses", 1, std::numeric_limits<uint32_t>::max()).only({"new"}).says([](std::string_view v) {
    return core::parse_u64(v) == uint64_t{0} ? std::string("--uses must be at least 1")
                                             : "--uses must be a number, got " + core::quoted(v);
  });
  line.number("--days").only({"new"}).says(not_a_number("--days"));
  line.number("--quota-mb", 0, kMaxQuotaMb).only({"new"}).says([](std::string_view v) {
    if (!core::parse_u64(v)) return "--quota-mb must be a number, got " + core::quoted(v);
    return "--quota-mb must be at most " + std::to_string(kMaxQuotaMb) + " (MiB), got " + core::quoted(v);
  });
  line.text("--note").only({"new"});
  line.flag("--code-stdin").only({"show", "revoke"});
  line.text("--id").only({"show", "revoke"});
  line.flag("--yes").only({"revoke"});
  return line;
}

std::string_view state_of(const InviteRecord& r, int64_t now) {
  if (r.used >= r.max_uses) return "all uses spent";
  if (r.expires_at && now >= *r.expires_at) return "expired";
  return "usable";
}

// The record in the indented form of a debug print, one member a line.
std::string pretty(const InviteRecord& r) {
  std::string out = "InviteRecord {\n";
  auto member = [&](std::string_view name, const std::string& value) {
    out += "    " + std::string(name) + ": " + value + ",\n";
  };
  member("id", core::quoted(r.id));
  member("tenant_id", core::quoted(r.tenant_id));
  member("domain", core::quoted(r.domain));
  member("quota_bytes", std::to_string(r.quota_bytes));
  if (r.expires_at)
    out += "    expires_at: Some(\n        " + std::to_string(*r.expires_at) + ",\n    ),\n";
  else
    member("expires_at", "None");
  member("max_uses", std::to_string(r.max_uses));
  member("used", std::to_string(r.used));
  member("note", core::quoted(r.note));
  member("created_at", std::to_string(r.created_at));
  return out + "}\n";
}

int64_t now_secs() { return static_cast<int64_t>(core::now_secs()); }

// The expiry of an invitation made now for `days` days; nothing when it
// would not fit in the record's signed seconds.
std::optional<int64_t> expiry(int64_t now, uint64_t days) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (days > kMax / kDaySecs || days * kDaySecs > kMax - static_cast<uint64_t>(now)) return std::nullopt;
  return now + static_cast<int64_t>(days * kDaySecs);
}

// The code from standard input: at a terminal behind a prompt with echo off.
core::SecretBytes read_code() {
  return core::prompt_hidden(core::stdin_is_terminal() ? "invite code: " : "");
}

int run_new(const admin::ProvisionRegistry& registry, const NewPlan& plan, int64_t now) {
  admin::domains::DomainRegistry domains(std::make_shared<fdb::Database>(fdb::Database::open()));
  auto record = domains.get_by_name(plan.domain);
  std::string tenant;
  if (!plan.tenant) {
    if (!record) {
      say(stderr, core::escape_controls(plan.domain) +
                      " is not a registered domain on this server; add it first, or pass --tenant explicitly\n");
      return 1;
    }
    tenant = record->tenant;
  } else {
    if (record && record->tenant != *plan.tenant) {
      say(stderr, core::escape_controls(plan.domain) + " belongs to tenant " + core::escape_controls(record->tenant) +
                      ", not " + core::escape_controls(*plan.tenant) + "; omit --tenant to use the right one\n");
      return 1;
    }
    tenant = *plan.tenant;
  }
  if (!registry.get_tenant(tenant)) {
    say(stderr, "no such tenant: " + core::escape_controls(tenant) + "\n");
    return 1;
  }
  InviteRecord prepared;
  prepared.tenant_id = tenant;
  prepared.domain = plan.domain;
  prepared.quota_bytes = plan.quota_bytes;
  if (plan.days > 0) {
    prepared.expires_at = expiry(now, plan.days);
    if (!prepared.expires_at) throw tolvin::Error("--days " + std::to_string(plan.days) + " overflows the expiry");
  }
  prepared.max_uses = plan.uses;
  prepared.used = 0;
  prepared.note = plan.note;
  prepared.created_at = now;
  auto created = registry.create_invite(std::move(prepared));
  const InviteRecord& r = created.record;
  std::string expires = "never";
  if (r.expires_at)
    expires = "in " + std::to_string((*r.expires_at - now) / static_cast<int64_t>(kDaySecs)) + " days (unix " +
              std::to_string(*r.expires_at) + ")";
  say(stdout, "invite code: " + created.code + "\n  id        : " + r.id +
                  "  (use this to revoke it later)\n  domain    : " + core::escape_controls(r.domain) +
                  "\n  tenant    : " + core::escape_controls(r.tenant_id) +
                  "\n  uses      : " + std::to_string(r.max_uses) + "\n  expires   : " + expires +
                  "\n  quota     : " + std::to_string(r.quota_bytes / kMiB) +
                  " MiB\n\nWrite it down now \xE2\x80\x94 only its hash is stored, so this\n"
                  "is the only time it can be shown.\n");
  return 0;
}

int run_list(const admin::ProvisionRegistry& registry, int64_t now) {
  auto invites = registry.list_invites();
  std::string out;
  if (invites.empty()) out += "no invites\n";
  out += core::pad_end("ID", 8) + " " + core::pad_end("DOMAIN", 26) + " " + core::pad_start("USES", 7) + "  " +
         core::pad_end("STATE", 15) + " NOTE\n";
  for (const auto& r : invites)
    out += core::pad_end(core::escape_controls(r.id), 8) + " " + core::pad_end(core::escape_controls(r.domain), 26) +
           " " + core::pad_start(std::to_string(r.used), 3) + "/" + core::pad_end(std::to_string(r.max_uses), 3) +
           "  " + core::pad_end(state_of(r, now), 15) + " " + core::escape_controls(r.note) + "\n";
  say(stdout, out);
  return 0;
}

int body(const InvitePlan& plan) {
  admin::ProvisionRegistry registry(fdb::Database::open());
  const int64_t now = now_secs();
  if (auto* p = std::get_if<NewPlan>(&plan)) return run_new(registry, *p, now);
  if (std::holds_alternative<ListPlan>(plan)) return run_list(registry, now);
  if (auto* p = std::get_if<ShowPlan>(&plan)) {
    std::vector<InviteRecord> found;
    if (p->by_id) {
      // A short id several invitations share shows each of them.
      for (auto& s : registry.invites_with_id(p->id)) found.push_back(std::move(s.record));
    } else if (auto r = registry.find_invite(p->code.str())) {
      found.push_back(std::move(*r));
    }
    if (found.empty()) {
      say(stdout, "no such invite\n");
      return 1;
    }
    std::string text;
    for (const auto& r : found) text += pretty(r) + "state: " + std::string(state_of(r, now)) + "\n";
    say(stdout, text);
    return 0;
  }
  const auto& revoke = std::get<RevokePlan>(plan);
  bool removed = false;
  if (!revoke.by_id) {
    removed = registry.revoke_invite(revoke.code.str());
  } else {
    try {
      removed = registry.revoke_invite_by_id(revoke.id);
    } catch (const admin::AdminError& e) {
      // Several invitations share the id: the refusal lists them.
      if (e.kind() != admin::AdminError::Kind::Conflict) throw;
      say(stderr, tolvin::core::escape_controls(e.what()) + "\n");
      return 1;
    }
  }
  say(stdout, removed ? "revoked\n" : "no such invite\n");
  return removed ? 0 : 1;
}

InvitePlan read_plan(const core::Options& args) {
  const std::string& sub = args.command();
  if (sub == "new") {
    auto domain = args.text("--domain");
    if (!domain) args.refuse("new requires --domain");
    NewPlan p;
    p.tenant = args.text("--tenant");
    p.uses = static_cast<uint32_t>(args.number_or("--uses", 1));
    p.days = args.number_or("--days", 14);
    if (p.days > 0 && !expiry(now_secs(), p.days))
      args.refuse("--days must be a number, got " + core::quoted(*args.text("--days")));
    p.domain = core::ascii_lower(core::trim_unicode_ws(*domain));
    p.quota_bytes = args.number_or("--quota-mb", 1024) * kMiB;
    p.note = args.text("--note").value_or("");
    return p;
  }
  if (sub == "list") return ListPlan{};
  if (sub == "show" || sub == "revoke") {
    const bool by_code = args.flag("--code-stdin");
    auto id = args.text("--id");
    if (!by_code && !id) args.refuse(sub + " requires --code-stdin or --id");
    if (by_code && id) refuse("give --code-stdin or --id, not both\n", 2);
    if (sub == "revoke" && !args.flag("--yes"))
      refuse("revoke would permanently delete this invite; re-run with --yes\n", 1);
    std::string short_id = id ? core::ascii_lower(core::trim_unicode_ws(*id)) : "";
    if (sub == "show") return ShowPlan{id.has_value(), std::move(short_id), id ? core::SecretBytes() : read_code()};
    return RevokePlan{id.has_value(), std::move(short_id), id ? core::SecretBytes() : read_code()};
  }
  std::string out = "local parts a signup can never claim:\n";
  for (std::string_view part : kReserved) out += "  " + std::string(part) + "\n";
  say(stdout, out);
  throw Exit{0};
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    for (int i = 1; i < argc; ++i) {
      const std::string_view a = argv[i];
      if (a == "--code" || a.starts_with("--code=")) {
        say(stderr, kNoCodeOption);
        return 2;
      }
    }
    const core::Options args = command_line().parse(argc, argv);
    std::optional<InvitePlan> plan;
    try {
      plan.emplace(read_plan(args));
    } catch (const Exit& e) {
      return e.status;
    }
    fdb::Network network;
    core::Runtime runtime;
    return runtime.block_on([&] { return body(*plan); });
  });
}
