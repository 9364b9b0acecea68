#include "tolvin/admin/tenant_purge.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/purge.hpp"
#include "tolvin/admin/tenant_rules.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::admin::tenant_purge {
namespace {

using domains::DomainRecord;
using tolvin::core::ascii_lower;
using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;
using tolvin::store::Keyspace;
namespace fdb = tolvin::fdb;
namespace json = tolvin::json;
namespace store = tolvin::store;
namespace core = tolvin::core;

const std::string kDryRun = "DRY RUN \xE2\x80\x94 nothing will be changed. Re-run with --apply.";
const std::string kDash = " \xE2\x80\x94 ";
constexpr uint32_t kPage = 500;
constexpr std::size_t kListedDomains = 400;

// Every row of an index, read a reply at a time in transactions of their own
// so that an index of any size is read. Database errors escape.
std::vector<fdb::KeyValue> read_index(fdb::Database& db, const std::string& prefix) {
  std::vector<fdb::KeyValue> rows;
  store::scan_rows(db, prefix, Keyspace::prefix_end(prefix), [&](const fdb::KeyValue& kv) { rows.push_back(kv); });
  return rows;
}

// Whether the tenant record is absent; nullopt when the look-up failed.
std::optional<bool> tenant_missing(fdb::Database& db, std::string_view tenant_id) {
  try {
    const std::string key = Keyspace::prov_tenant(tenant_id);
    return !fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(key).get(); }).has_value();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- orphan sweep

struct DanglingName {
  std::string key;
  std::string raw_id;  // the value as stored
  std::string name, id;
};

struct DanglingDomain {
  std::string key;
  std::string raw;  // the index row's value as read
  DomainRecord record;
};

}  // namespace

int sweep_orphans(fdb::Database& db, bool apply, core::Runtime& blocking) {
  const std::string name_prefix = Keyspace::prov_tenant_name_prefix();
  std::vector<fdb::KeyValue> names;
  try {
    names = read_index(db, name_prefix);
  } catch (const fdb::Error& e) {
    err(std::string("scan tenantname: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  out("scanned " + std::to_string(names.size()) + " tenant-name index entries");
  std::vector<DanglingName> dangling_names;
  for (const auto& kv : names) {
    if (tenant_missing(db, kv.value) != std::optional<bool>(true)) continue;
    dangling_names.push_back(
        {kv.key, kv.value, core::utf8_lossy(std::string_view(kv.key).substr(name_prefix.size())),
         core::utf8_lossy(kv.value)});
  }

  std::vector<fdb::KeyValue> domains;
  try {
    domains = read_index(db, Keyspace::domain_index_prefix());
  } catch (const fdb::Error& e) {
    err(std::string("scan domain index: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  out("scanned " + std::to_string(domains.size()) + " domain index entries");
  std::vector<DanglingDomain> dangling_domains;
  for (const auto& kv : domains) {
    // Decoded, not searched for: a nested or escaped "tenant" must not name
    // the owner. A row that does not decode is never cleared.
    auto rec = json::try_read<DomainRecord>(kv.value);
    if (!rec) continue;
    if (tenant_missing(db, rec->tenant) != std::optional<bool>(true)) continue;
    if (rec->tenant == kProtectedTenant) {
      out("  keeping " + safe(rec->domain) + kDash + "owned by a protected tenant");
      continue;
    }
    const DnsAnswer dns = crate_resolves(rec->domain, blocking);
    if (dns.kind == DnsAnswer::Kind::Resolves) {
      out("  keeping " + safe(rec->domain) + kDash + "it resolves in public DNS");
      continue;
    }
    if (dns.kind == DnsAnswer::Kind::Unknown) {
      out("  keeping " + safe(rec->domain) + kDash + "it could not be checked in public DNS (" + safe(dns.error) +
          ")");
      continue;
    }
    dangling_domains.push_back({kv.key, kv.value, std::move(*rec)});
  }

  out("");
  out("dangling: " + std::to_string(dangling_names.size()) + " tenant-name entries, " +
      std::to_string(dangling_domains.size()) + " domains");
  for (std::size_t i = 0; i < dangling_domains.size() && i < kListedDomains; ++i)
    out("  domain " + safe(dangling_domains[i].record.domain) + " -> missing tenant " +
        safe(dangling_domains[i].record.tenant));
  if (!apply) {
    out("");
    out(kDryRun);
    return 0;
  }

  // Each clear re-reads its row and the tenant record: a tenant written again
  // since the scan, or a row that changed, keeps its rows.
  uint64_t names_cleared = 0;
  for (const DanglingName& n : dangling_names) {
    try {
      const std::string tenant_key = Keyspace::prov_tenant(n.raw_id);
      const bool cleared = fdb::run(db, [&](fdb::Transaction& tx) {
        auto now = tx.get(n.key).get();
        if (now != n.raw_id || tx.get(tenant_key).get()) return false;
        tx.clear(n.key);
        return true;
      });
      if (!cleared) {
        out("  keeping name " + safe(n.name) + kDash + "it changed since the scan");
        continue;
      }
      ++names_cleared;
      if (names_cleared % 500 == 0) out("  ... " + std::to_string(names_cleared) + " name entries cleared");
    } catch (const std::exception& e) {
      err("  name " + safe(n.name) + " (-> " + safe(n.id) + "): " + safe(e.what()));
    }
  }
  uint64_t domains_cleared = 0;
  for (const DanglingDomain& d : dangling_domains) {
    try {
      const std::string tenant_key = Keyspace::prov_tenant(d.record.tenant);
      const std::string domain_key = Keyspace::domain(d.record.tenant, d.record.domain);
      const std::optional<std::string> by_id =
          d.record.domain_id.empty() ? std::nullopt : std::optional(Keyspace::domain_by_id(d.record.domain_id));
      const bool cleared = fdb::run(db, [&](fdb::Transaction& tx) {
        auto now = tx.get(d.key).get();
        if (now != d.raw || tx.get(tenant_key).get()) return false;
        tx.clear(d.key);
        tx.clear(domain_key);
        if (by_id) tx.clear(*by_id);
        return true;
      });
      if (!cleared) {
        out("  keeping " + safe(d.record.domain) + kDash + "it changed since the scan");
        continue;
      }
      ++domains_cleared;
    } catch (const std::exception& e) {
      err("  domain " + safe(d.record.domain) + ": " + safe(e.what()));
    }
  }
  out("done: " + std::to_string(names_cleared) + " tenant-name entries and " + std::to_string(domains_cleared) +
      " domains cleared");
  return 0;
}

namespace {

// ---------------------------------------------------------------- tenant pass

struct Candidate {
  std::string id;
  std::string name;
};

struct Account {
  std::string id;
  std::string address;
};

bool selected(const provision::TenantRecord& t, const Settings& o) {
  if (t.id == kProtectedTenant) return false;
  if (o.name) {
    if (t.name.size() != o.name->size() || ascii_lower(t.name) != ascii_lower(*o.name)) return false;
    if (reserved_name(t.name)) return false;
    // A name of another shape may be a real tenant: its id must be repeated.
    if (!test_shaped(t.name) && o.confirm_id != t.id) {
      err("  " + safe(t.name) + " (" + safe(t.id) + "): not test-shaped; select it with --name and --confirm-id " +
          safe(t.id));
      return false;
    }
  } else if (!test_shaped(t.name)) {
    return false;
  }
  if (o.prefix && !ascii_lower(t.name).starts_with(ascii_lower(*o.prefix))) return false;
  return true;
}

}  // namespace

int tenant_pass(const Settings& o, fdb::Database& db_a, const store::Store& st,
                const provision::ProvisionRegistry& registry, const domains::DomainRegistry& domains,
                core::Runtime& blocking) {
  std::vector<DomainRecord> cell_domains;
  try {
    for (const auto& kv : read_index(db_a, Keyspace::domain_index_prefix()))
      if (auto rec = json::try_read<DomainRecord>(kv.value)) cell_domains.push_back(std::move(*rec));
  } catch (const fdb::Error& e) {
    err(std::string("cannot scan the domain index: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  out(std::to_string(cell_domains.size()) + " domains in the cell");

  uint64_t scanned = 0, removed = 0, accounts = 0, messages = 0, skipped = 0;
  std::vector<Candidate> candidates;
  try {
    std::optional<std::string> cursor;
    do {
      auto page = registry.list_tenants(cursor, kPage);
      for (const auto& t : page.items) {
        ++scanned;
        if (selected(t, o)) candidates.push_back({t.id, t.name});
      }
      cursor = page.next;
    } while (cursor);
  } catch (const AdminError& e) {
    err("cannot list tenants: " + safe(e.what()));
    return 1;
  }

  out("scanned " + std::to_string(scanned) + " tenants; " + std::to_string(candidates.size()) + " are test-shaped");
  out("protected: 1 by id, 5 by name");
  if (!o.apply) {
    out("");
    out(kDryRun);
  }
  out("");

  uint64_t taken = 0;
  for (const Candidate& c : candidates) {
    if (taken >= o.limit) break;
    ++taken;
    const std::string name = safe(c.name);

    std::vector<Account> list;
    bool listed = true;
    try {
      std::optional<std::string> cursor;
      do {
        auto page = registry.list_accounts(c.id, cursor, kPage);
        for (const auto& a : page.items) list.push_back({a.id, a.address});
        cursor = page.next;
      } while (cursor);
    } catch (const AdminError& e) {
      err("  " + name + ": cannot list accounts: " + safe(e.what()));
      listed = false;
    }
    if (!listed && o.apply) {
      ++skipped;
      continue;
    }

    std::vector<std::string> own;
    for (const auto& d : cell_domains)
      if (d.tenant == c.id) own.push_back(d.domain);

    bool guarded = false;
    for (const std::string& d : own) {
      const DnsAnswer dns = crate_resolves(d, blocking);
      if (dns.kind == DnsAnswer::Kind::Absent) continue;
      if (dns.kind == DnsAnswer::Kind::Resolves)
        err("SKIP  " + name + " (" + safe(c.id) + "): domain " + safe(d) + " resolves in public DNS");
      else
        err("SKIP  " + name + " (" + safe(c.id) + "): domain " + safe(d) + " could not be checked in public DNS (" +
            safe(dns.error) + ")");
      guarded = true;
      break;
    }
    if (guarded) {
      ++skipped;
      continue;
    }

    if (!o.apply) {
      out("would delete " + name + "  (" + std::to_string(list.size()) + " accounts, " + std::to_string(own.size()) +
          " domains)");
      ++removed;
      continue;
    }

    bool failed = false;
    for (const Account& a : list) {
      try {
        const auto report = purge::delete_account_fully(st, registry, c.id, a.address, a.id, false);
        ++accounts;
        messages += report.purged;
      } catch (const purge::PurgeError& e) {
        err("  " + name + "/" + safe(a.address) + ": " + safe(e.what()));
        err("  " + name + ": left fenced and re-runnable; moving on");
        failed = true;
        break;
      }
    }
    if (failed) {
      ++skipped;
      continue;
    }

    for (const std::string& d : own) {
      try {
        domains.remove(c.id, d);
      } catch (const AdminError& e) {
        err("  " + name + ": cannot remove domain " + safe(d) + ": " + safe(e.what()));
      }
    }

    try {
      const std::string tenant_key = Keyspace::prov_tenant(c.id);
      const std::string name_key = Keyspace::prov_tenant_name(c.name);
      fdb::run(db_a, [&](fdb::Transaction& tx) {
        tx.clear(tenant_key);
        // The name entry goes only while it still names this tenant.
        if (tx.get(name_key).get() == std::optional<std::string>(c.id)) tx.clear(name_key);
      });
      ++removed;
      if (removed % 100 == 0) out("  ... " + std::to_string(removed) + " tenants removed");
    } catch (const std::exception& e) {
      err("  " + name + ": cannot remove tenant row: " + safe(e.what()));
      ++skipped;
    }
  }

  out("");
  if (o.apply)
    out("done: " + std::to_string(removed) + " tenants removed, " + std::to_string(accounts) + " accounts, " +
        std::to_string(messages) + " messages purged, " + std::to_string(skipped) + " skipped");
  else
    out("dry run: " + std::to_string(removed) + " tenants would be removed, " + std::to_string(skipped) + " skipped");
  return 0;
}


}  // namespace tolvin::admin::tenant_purge
