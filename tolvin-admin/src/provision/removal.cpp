// Address resolution and the removal of an account's registry rows.
#include "provision/common.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

std::optional<group::AddressEntry> ProvisionRegistry::resolve_address(std::string_view address) const {
  return guarded([&]() -> std::optional<group::AddressEntry> {
    const std::string lowered = unicode::lower(address);
    const std::string key = Keyspace::prov_addr(lowered);
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    try {
      return group::AddressEntry::decode(*v);
    } catch (const tolvin::json::DecodeError& e) {
      throw AdminError::invalid("stored address entry of " + lowered + ": " + e.what());
    }
  });
}

bool ProvisionRegistry::delete_account(std::string_view account_id) const {
  auto rec = account_by_id(account_id);
  if (!rec) return false;
  return guarded([&] {
    const std::string id_key = Keyspace::prov_account_id(rec->id);
    std::vector<std::string> addresses{rec->address};
    addresses.insert(addresses.end(), rec->aliases.begin(), rec->aliases.end());
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      if (!tx.get(id_key).get()) return false;
      for (const std::string& address : addresses) {
        const std::string addr_key = Keyspace::prov_addr(address);
        if (auto entry = tx.get(addr_key).get()) {
          // An alias handed to another account since the record was read:
          // the entry and the rows kept under that address are its own now.
          try {
            auto e = group::AddressEntry::decode(*entry);
            if (!e.is_account() || e.account().id != rec->id) continue;
          } catch (const tolvin::json::DecodeError&) {
          }
        }
        tx.clear(addr_key);
        tx.clear(Keyspace::prov_authfail(address));
        tx.clear(Keyspace::prov_migration(address));
        tx.clear(Keyspace::prov_sieve(address));
        tx.clear(Keyspace::prov_sieve_active(address));
        const std::string scripts = Keyspace::prov_sieve_script_prefix(address);
        tx.clear_range(scripts, scripts + '\xFF');
      }
      tx.clear(Keyspace::prov_account(rec->tenant_id, rec->address));
      tx.clear(id_key);
      tx.clear(Keyspace::prov_cred(rec->id));
      tx.clear(Keyspace::prov_recovery(rec->id));
      for (const std::string& prefix : {Keyspace::app_password_prefix(rec->id), Keyspace::prov_session_prefix(rec->id),
                                        Keyspace::prov_totp_recovery_prefix(rec->id)})
        tx.clear_range(prefix, Keyspace::prefix_end(prefix));
      tx.clear(Keyspace::spam_overlay_account(rec->tenant_id, rec->address));
      tx.clear(Keyspace::prov_totp(rec->id));
      tx.atomic_add(Keyspace::prov_stats_accounts(), -1);
      if (webhooks_) {
        const uint64_t at_ms = now_secs() * 1000;
        nlohmann::json data = {{"accountId", rec->id},         {"address", rec->address},
                               {"domain", rec->domain},        {"domainId", rec->domain_id},
                               {"tenantId", rec->tenant_id}};
        std::string env = webhooks::envelope(webhooks::EventKind::AccountDeleted, "tenant", rec->tenant_id, at_ms,
                                             std::move(data));
        webhooks_->enqueue_in_txn(tx, webhooks::EventKind::AccountDeleted, "tenant", rec->tenant_id, env, at_ms);
      }
      return true;
    });
  });
}

}  // namespace tolvin::admin::provision
