#include "tolvin/admin/invite_ops.hpp"

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/invite.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::invite::ops {
namespace {

namespace core = tolvin::core;
namespace fdb = tolvin::fdb;

constexpr std::string_view kReserved[] = {
    "postmaster", "hostmaster", "webmaster",    "abuse",         "noc",          "security",  "usenet",
    "news",       "uucp",       "ftp",          "www",           "info",         "marketing", "sales",
    "support",    "admin",      "administrator", "root",         "dmarc",        "dkim",      "spf",
    "tls-report", "mailer-daemon", "mailerdaemon", "daemon",     "noreply",      "no-reply",  "donotreply",
    "do-not-reply", "bounces",  "bounce",       "null",          "nobody",       "system",    "help",
    "billing",    "legal",      "privacy"};

constexpr uint64_t kDaySecs = 86'400;

void say(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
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

}  // namespace

std::optional<int64_t> expiry(int64_t now, uint64_t days) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (days > kMax / kDaySecs || days * kDaySecs > kMax - static_cast<uint64_t>(now)) return std::nullopt;
  return now + static_cast<int64_t>(days * kDaySecs);
}

namespace {

int run_new(const ProvisionRegistry& registry, const NewPlan& plan, int64_t now) {
  domains::DomainRegistry domains(std::make_shared<fdb::Database>(fdb::Database::open()));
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

int run_list(const ProvisionRegistry& registry, int64_t now) {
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

}  // namespace

int run(const ProvisionRegistry& registry, const Plan& plan) {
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
    } catch (const AdminError& e) {
      // Several invitations share the id: the refusal lists them.
      if (e.kind() != AdminError::Kind::Conflict) throw;
      say(stderr, tolvin::core::escape_controls(e.what()) + "\n");
      return 1;
    }
  }
  say(stdout, removed ? "revoked\n" : "no such invite\n");
  return removed ? 0 : 1;
}

void print_reserved() {
  std::string out = "local parts a signup can never claim:\n";
  for (std::string_view part : kReserved) out += "  " + std::string(part) + "\n";
  say(stdout, out);
}

}  // namespace tolvin::admin::invite::ops
