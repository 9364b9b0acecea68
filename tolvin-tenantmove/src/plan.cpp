/*
 * Works out what a move of one tenant involves, and lists the keys that lie outside the tenant's
 * own ranges. The survey counts accounts, domains, messages and bodies, and sorts obstacles into
 * blockers, which stop a sync, and residue, which is reported and left behind. Printing the plan
 * yields the exit status of the survey phase. The two enumerations derive keys from the source's
 * current account and domain lists, so what has been deleted there no longer appears in them, and
 * the sync needs ledgers to find it.
 */
#include "tolvin/tenantmove/plan.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/tenantmove/blobs.hpp"
#include "tolvin/tenantmove/copy.hpp"
#include "tolvin/tenantmove/error.hpp"
#include "tolvin/tenantmove/phases.hpp"

namespace tolvin::tenantmove::plan {

using store::Keyspace;

namespace {

constexpr uint32_t kAccountPage = 1000;
constexpr int kScanPage = 2000;
constexpr int kSessionPage = 1000;

void out(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

// Keeps the first offer of a key and drops repeats, so the list has no duplicates and stays in the
// order of the offers. The set takes a copy, which leaves the string free to be moved into the
// list.
void KeyCollector::offer(std::string key) {
  if (seen_.insert(key).second) keys_.push_back(std::move(key));
}

// Walks the tenant's accounts page by page. The first request goes without a cursor, and a page
// without a next cursor ends the walk, so a tenant with no accounts costs one request and no
// visits. The visitor runs outside move_call.
void for_each_account(const admin::ProvisionRegistry& prov, std::string_view tenant, uint32_t page,
                      const std::function<void(const admin::provision::AccountRecord&)>& visit) {
  std::optional<std::string> cursor;
  do {
    auto p = move_call([&] { return prov.list_accounts(tenant, cursor, page); });
    for (const auto& a : p.items) visit(a);
    cursor = std::move(p.next);
  } while (cursor);
}

// Lists the domains of the whole cell, for all tenants; the callers filter by tenant. A row that
// does not parse as a domain record is passed over.
std::vector<admin::domains::DomainRecord> list_domains(fdb::Database& db) {
  std::vector<admin::domains::DomainRecord> out;
  const std::string begin = Keyspace::domain_index_prefix();
  for_each_row(db, begin, Keyspace::prefix_end(begin), kScanPage, [&](const fdb::KeyValue& kv) {
    if (auto rec = json::try_read<admin::domains::DomainRecord>(kv.value)) out.push_back(std::move(*rec));
  });
  return out;
}

// Gathers the counts first, then the blockers, then the residue. The order within each list is the
// order in which print shows it.
Plan survey(fdb::Database& src_db, const admin::ProvisionRegistry& prov, std::string_view tenant) {
  Plan plan;
  plan.tenant = std::string(tenant);
  for_each_account(prov, tenant, kAccountPage, [&](const auto& a) { plan.accounts.push_back(a.address); });
  for (const auto& d : list_domains(src_db))
    if (d.tenant == tenant) plan.domains.push_back(d.domain);
  const BlobRefs refs = count_blob_refs(src_db, tenant);
  // Bodies are counted once however many messages share them, so this number can be lower than the
  // message count.
  plan.bodies = refs.refs.size();
  plan.messages = refs.messages;
  if (plan.domains.empty())
    plan.blockers.push_back(
        "this tenant has no domains, so there is no binding to flip and nothing would change where its mail is "
        "served");

  uint64_t queued = 0;
  const std::string q = Keyspace::queue_prefix();
  for_each_row(src_db, q, Keyspace::prefix_end(q), kScanPage, [&](const fdb::KeyValue& kv) {
    // The queue is scanned for the whole cell and the tenant is read from the decoded value. A row
    // that does not decode counts for nobody.
    auto e = queue::QueueEntry::decode(kv.value);
    if (e && e->tenant == tenant) ++queued;
  });
  if (queued > 0)
    plan.blockers.push_back(std::to_string(queued) +
                            " message(s) are still in this cell's outbound queue for this tenant; let them drain (or "
                            "bounce them deliberately with tolvin-queue-ops) before moving");

  uint64_t sessions = 0;
  for_each_account(prov, tenant, kAccountPage, [&](const auto& a) {
    // Session keys start from the account id and carry no tenant, hence a second walk over the
    // accounts and one scan for each of them.
    const std::string p = Keyspace::prov_session_prefix(a.id);
    for_each_row(src_db, p, Keyspace::prefix_end(p), kSessionPage, [&](const fdb::KeyValue&) { ++sessions; });
  });
  if (sessions > 0)
    plan.residue.push_back({"browser sessions",
                            "a session token is a bearer credential scoped to one cell; users sign in again, which "
                            "is the correct outcome",
                            sessions});

  uint64_t links = 0;
  for_each_row(src_db, Keyspace::download_links_prefix(), Keyspace::download_links_end(), kScanPage,
       [&](const fdb::KeyValue& kv) {
         // With exceptions switched off, malformed JSON gives a discarded value, for which
         // is_object is false, so one bad row does not end the survey.
         auto j = nlohmann::json::parse(kv.value, nullptr, false);
         if (j.is_object()) {
           auto t = j.find("tenant");
           if (t != j.end() && t->is_string() && t->get<std::string>() == tenant) ++links;
         }
       });
  if (links > 0)
    plan.residue.push_back({"link-attachment records",
                            "a download URL names the cell that minted it and the cross-cell proxy routes there, so "
                            "LEAVING them is what keeps links already in people's inboxes working",
                            links});
  // This entry is added for every tenant. Its count of 0 stands for "not counted", and print
  // leaves the multiplier out for it.
  plan.residue.push_back({"the CT1 accept ledger",
                          "its key is a bare accept id and its value names no tenant, so one tenant's rows cannot be "
                          "selected \xE2\x80\x94 and it is the source cell's evidence of what the SOURCE accepted, "
                          "which is not a thing the destination should claim",
                          0});
  return plan;
}

// Writes the plan to standard output and returns 1 when there is a blocker, otherwise 0. Residue
// has no effect on the status.
int print(const Plan& plan, std::string_view src_cell, std::string_view dst_cell) {
  const auto safe = [](std::string_view s) { return core::escape_controls(s); };
  out("tenant " + safe(plan.tenant) + ": " + safe(src_cell) + " -> " + safe(dst_cell));
  out("  " + std::to_string(plan.accounts.size()) + " account(s), " + std::to_string(plan.domains.size()) +
      " domain(s), " + std::to_string(plan.messages) + " message(s), " + std::to_string(plan.bodies) +
      " distinct body(ies)");
  for (const auto& d : plan.domains) out("  domain " + safe(d));
  if (!plan.residue.empty()) {
    out("");
    out("STAYS BEHIND (on purpose):");
    for (const auto& r : plan.residue) {
      if (r.count == 0) out("  " + r.what + " \xE2\x80\x94 " + r.why);
      else out("  " + r.what + " x" + std::to_string(r.count) + " \xE2\x80\x94 " + r.why);
    }
  }
  if (!plan.blockers.empty()) {
    out("");
    out("BLOCKED:");
    for (const auto& b : plan.blockers) out("  " + b);
    return 1;
  }
  out("");
  out("READY. Next: sync");
  return 0;
}

// Account rows keyed by id or address, which have to be listed account by account. Three ranges
// come out for each account, so two accounts give six. An account deleted at the source gives
// none, and sync_account_ranges then falls back on its ledger.
std::vector<KeyRange> enumerate_account_ranges(const admin::ProvisionRegistry& prov, std::string_view tenant) {
  std::vector<KeyRange> out;
  for_each_account(prov, tenant, kAccountPage, [&](const auto& a) {
    for (std::string p : {Keyspace::app_password_prefix(a.id), Keyspace::prov_totp_recovery_prefix(a.id),
                          Keyspace::prov_sieve_script_prefix(a.address)})
      out.push_back({p, Keyspace::prefix_end(p)});
  });
  return out;
}

// Single keys that the tenant needs and that sit in areas shared between tenants. A key is offered
// whether or not a row exists under it; the callers read the keys and work with the rows they
// find.
std::vector<std::string> enumerate_global_keys(fdb::Database& src_db, const admin::ProvisionRegistry& prov,
                                               std::string_view tenant) {
  KeyCollector keys;
  // The tenant is stored under its id and under its name, and both rows have to travel. An unknown
  // tenant adds neither.
  if (auto t = move_call([&] { return prov.get_tenant(tenant); })) {
    keys.offer(Keyspace::prov_tenant(t->id));
    keys.offer(Keyspace::prov_tenant_name(t->name));
  }
  for_each_account(prov, tenant, kAccountPage, [&](const auto& a) {
    keys.offer(Keyspace::prov_addr(a.address));
    // An alias has an address row just as the main address does, and without it mail to the alias
    // would not resolve at the destination.
    for (const auto& alias : a.aliases) keys.offer(Keyspace::prov_addr(alias));
    keys.offer(Keyspace::prov_account_id(a.id));
    keys.offer(Keyspace::prov_cred(a.id));
    keys.offer(Keyspace::prov_recovery(a.id));
    keys.offer(Keyspace::prov_totp(a.id));
    keys.offer(Keyspace::prov_authfail(a.address));
    keys.offer(Keyspace::prov_migration(a.address));
    keys.offer(Keyspace::prov_sieve(a.address));
    keys.offer(Keyspace::prov_sieve_active(a.address));
  });
  for (const auto& d : list_domains(src_db)) {
    if (d.tenant != tenant) continue;
    keys.offer(Keyspace::domain_index(d.domain));
    // An empty id would produce a key that belongs to no particular domain.
    if (!d.domain_id.empty()) keys.offer(Keyspace::domain_by_id(d.domain_id));
  }
  // The due rows of the tenant's staged uploads: the reclamation of the
  // destination finds its uploads through them.
  const std::string due = Keyspace::upload_due_prefix();
  for_each_row(src_db, due, Keyspace::prefix_end(due), kScanPage, [&](const fdb::KeyValue& kv) {
    // The tenant is taken from the key itself here, so the value of a due row is not examined.
    auto k = Keyspace::parse_upload_due(kv.key);
    if (k && k->tenant == tenant) keys.offer(kv.key);
  });
  return keys.take();
}

}  // namespace tolvin::tenantmove::plan

namespace tolvin::tenantmove {

// The survey reads the source database and the source registry and returns the status of print: 1
// while anything blocks the move.
int phase_survey(const Endpoints& ep, Registries& reg, const Options& o) {
  return plan::print(plan::survey(*ep.src_db, reg.src_prov, o.tenant), ep.src_cell, ep.dst_cell);
}

}  // namespace tolvin::tenantmove
