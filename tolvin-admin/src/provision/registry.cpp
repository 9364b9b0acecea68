#include "tolvin/admin/provision/registry.hpp"

#include "provision/common.hpp"
#include "tolvin/admin/credcache.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/uuid.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin {

bool Directory::owns(std::string_view address) const {
  std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string domain(address.substr(at + 1));
  for (char& c : domain)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& d : owned_domains)
    if (d == domain) return true;
  return false;
}

}  // namespace tolvin::admin

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

ProvisionRegistry::ProvisionRegistry(fdb::Database db)
    : db_(std::make_shared<fdb::Database>(std::move(db))), cred_cache_(CredCache::from_env()) {}

ProvisionRegistry ProvisionRegistry::with_cred_cache(std::shared_ptr<CredCache> cache) const {
  ProvisionRegistry r = *this;
  r.cred_cache_ = std::move(cache);
  return r;
}
ProvisionRegistry ProvisionRegistry::with_directory(std::shared_ptr<const Directory> directory) const {
  ProvisionRegistry r = *this;
  r.directory_ = std::move(directory);
  return r;
}
ProvisionRegistry ProvisionRegistry::with_webhooks(std::shared_ptr<const webhooks::WebhookRegistry> hooks) const {
  ProvisionRegistry r = *this;
  r.webhooks_ = std::move(hooks);
  return r;
}

bool ProvisionRegistry::ldap_owns(std::string_view address) const {
  if (!directory_) return false;
  return directory_->owns(unicode::lower(address));
}

// ---------------------------------------------------------------- tenants

TenantRecord ProvisionRegistry::create_tenant(std::string_view name, std::string_view plan_id,
                                              std::string_view home_cell) const {
  return guarded([&] {
    TenantRecord t;
    t.id = core::uuid_v4();
    t.name = std::string(name);
    t.status = TenantStatus::Active;
    t.plan_id = std::string(plan_id);
    t.home_cell = std::string(home_cell);
    t.created_at_secs = now_secs();
    t.created_at = rfc3339(t.created_at_secs);
    const std::string json = t.serialize();
    const std::string name_key = Keyspace::prov_tenant_name(name);
    const std::string tenant_key = Keyspace::prov_tenant(t.id);
    // The existing owner of the name; our own id means an earlier attempt landed.
    std::optional<std::string> taken = fdb::run(db(), [&](fdb::Transaction& tx) -> std::optional<std::string> {
      auto existing = tx.get(name_key).get();
      if (existing) return *existing == t.id ? std::nullopt : existing;
      tx.set(name_key, t.id);
      tx.set(tenant_key, json);
      return std::nullopt;
    });
    if (taken) throw AdminError::conflict("tenant name already exists: " + t.name, *taken);
    return t;
  });
}

std::optional<std::string> ProvisionRegistry::tenant_id_by_name(std::string_view name) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_tenant_name(name);
    return fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
}

std::optional<TenantRecord> ProvisionRegistry::get_tenant(std::string_view tenant_id) const {
  return guarded([&]() -> std::optional<TenantRecord> {
    const std::string key = Keyspace::prov_tenant(tenant_id);
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    return tolvin::json::try_read<TenantRecord>(*v);
  });
}

TenantPage ProvisionRegistry::list_tenants(const std::optional<std::string>& cursor, uint32_t limit) const {
  return guarded([&] {
    const uint32_t lim = internal::page_limit(limit);
    const std::string prefix = Keyspace::prov_tenant_prefix();
    const std::string begin = cursor ? Keyspace::prov_tenant(*cursor) + '\0' : prefix;
    const std::string end = Keyspace::prefix_end(prefix);
    auto rows = fdb::run(db(), [&](fdb::Transaction& tx) {
      return fdbscan::read_up_to(tx, begin, end, lim + 1, false).kvs;
    });
    TenantPage page;
    for (std::size_t i = 0; i < rows.size() && i < lim; ++i) {
      if (auto t = tolvin::json::try_read<TenantRecord>(rows[i].value))
        page.items.push_back(std::move(*t));
      else
        page.undecodable.push_back(rows[i].key.substr(prefix.size()));
    }
    if (rows.size() > lim) page.next = rows[lim - 1].key.substr(prefix.size());
    return page;
  });
}

}  // namespace tolvin::admin::provision
