// Migration records and the account's coexistence state.
#include <algorithm>

#include "provision/common.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

std::optional<MigrationRecord> ProvisionRegistry::get_migration(std::string_view address) const {
  return guarded([&]() -> std::optional<MigrationRecord> {
    const std::string key = Keyspace::prov_migration(unicode::lower(address));
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    return tolvin::json::try_read<MigrationRecord>(*v);
  });
}

MigrationRecord ProvisionRegistry::commit_migration(MigrationRecord record, AccountRecord account) const {
  return guarded([&] {
    Coexistence co;
    co.phase = record.phase;
    co.relay_to = record.relay_to.empty() ? account.address : record.relay_to;
    co.relay_host = record.relay_host;
    account.coexistence = co;
    auto encode = [](const auto& rec) {
      try {
        return rec.serialize();
      } catch (const std::exception& e) {
        throw AdminError::invalid(std::string("cannot encode the record: ") + e.what());
      }
    };
    const std::string migration_key = Keyspace::prov_migration(record.address);
    const std::string account_key = Keyspace::prov_account(account.tenant_id, account.address);
    std::vector<std::string> addr_keys{Keyspace::prov_addr(account.address)};
    for (const auto& a : account.aliases) addr_keys.push_back(Keyspace::prov_addr(a));

    // Read in the same transaction: a blind rewrite would bring back the
    // records of an account deleted (or replaced) since the caller read it.
    std::optional<AdminError> refused = fdb::run(db(), [&](fdb::Transaction& tx) -> std::optional<AdminError> {
      auto stored = tx.get(account_key).get();
      auto current = stored ? tolvin::json::try_read<AccountRecord>(*stored) : std::nullopt;
      if (!current) return AdminError::conflict("account no longer exists: " + account.address, "");
      if (current->id != account.id)
        return AdminError::conflict("account was replaced meanwhile: " + account.address, current->id);
      // Members a newer writer added to the stored records stay.
      AccountRecord written = account;
      tolvin::json::keep_unknown(written.unknown, current->unknown);
      MigrationRecord kept = record;
      if (auto old = tx.get(migration_key).get())
        if (auto prior = tolvin::json::try_read<MigrationRecord>(*old)) tolvin::json::keep_unknown(kept.unknown, prior->unknown);
      const std::string account_json = encode(written);
      tx.set(migration_key, encode(kept));
      tx.set(account_key, account_json);
      for (const auto& k : addr_keys) tx.set(k, account_json);
      return std::nullopt;
    });
    if (refused) throw *refused;
    return std::move(record);
  });
}

MigrationPage ProvisionRegistry::list_migrations(const std::optional<std::string>& cursor, uint32_t limit) const {
  return guarded([&] {
    const uint32_t lim = internal::page_limit(limit);
    const std::string prefix = Keyspace::prov_migration_prefix();
    std::string begin = prefix;
    if (cursor) {
      // After the typed (lower-cased) cursor, and never before the cursor
      // as given, so that a walk always moves forward.
      begin = std::max(Keyspace::prov_migration(unicode::lower(*cursor)) + '\0',
                       Keyspace::prov_migration(*cursor) + '\0');
    }
    const std::string end = Keyspace::prefix_end(prefix);
    auto rows = fdb::run(db(), [&](fdb::Transaction& tx) {
      return fdbscan::read_up_to(tx, begin, end, lim + 1, false).kvs;
    });
    MigrationPage page;
    for (std::size_t i = 0; i < rows.size() && i < lim; ++i)
      if (auto m = tolvin::json::try_read<MigrationRecord>(rows[i].value)) page.items.push_back(std::move(*m));
    if (rows.size() > lim) page.next = rows[lim - 1].key.substr(prefix.size());
    return page;
  });
}

}  // namespace tolvin::admin::provision
