// The Sieve rows of an address and the recovery record of an account.
#include "provision/common.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

namespace {

std::optional<std::string> utf8_text(std::optional<std::string> v) {
  if (!v || !core::valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

void ProvisionRegistry::sieve_put_script(std::string_view address, std::string_view name,
                                         std::string_view text) const {
  guarded([&] {
    const std::string owner = unicode::lower(address);
    const std::string script_key = Keyspace::prov_sieve_script(owner, name);
    const std::string active_key = Keyspace::prov_sieve_active(owner);
    const std::string single_key = Keyspace::prov_sieve(owner);
    fdb::run(db(), [&](fdb::Transaction& tx) {
      tx.set(script_key, text);
      auto active = tx.get(active_key).get();
      if (active && *active == name) tx.set(single_key, text);
    });
  });
}

bool ProvisionRegistry::sieve_set_active(std::string_view address, const std::optional<std::string>& name) const {
  return guarded([&] {
    const std::string owner = unicode::lower(address);
    const std::string active_key = Keyspace::prov_sieve_active(owner);
    const std::string single_key = Keyspace::prov_sieve(owner);
    const std::string script_key = name ? Keyspace::prov_sieve_script(owner, *name) : std::string();
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      if (!name) {
        tx.clear(active_key);
        tx.clear(single_key);
        return true;
      }
      auto text = tx.get(script_key).get();
      if (!text) return false;
      tx.set(active_key, *name);
      tx.set(single_key, *text);
      return true;
    });
  });
}

std::optional<std::string> ProvisionRegistry::get_sieve(std::string_view address) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_sieve(unicode::lower(address));
    return utf8_text(fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); }));
  });
}

std::vector<SieveScriptEntry> ProvisionRegistry::sieve_list_scripts(std::string_view address) const {
  return guarded([&] {
    const std::string owner = unicode::lower(address);
    const std::string prefix = Keyspace::prov_sieve_script_prefix(owner);
    const std::string end = Keyspace::prefix_end(prefix);
    const std::string active_key = Keyspace::prov_sieve_active(owner);
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      auto active_f = tx.get(active_key);
      auto rows = fdbscan::scan_all(tx, prefix, end, false);
      auto active = active_f.get();
      const std::string active_name = active ? core::utf8_lossy(*active) : std::string();
      std::vector<SieveScriptEntry> out;
      for (const auto& kv : rows) {
        std::string name = kv.key.substr(prefix.size());
        if (!core::valid_utf8(name)) continue;
        const bool is_active = active && name == active_name;
        out.push_back({std::move(name), is_active});
      }
      return out;
    });
  });
}

std::optional<std::string> ProvisionRegistry::sieve_get_script(std::string_view address,
                                                               std::string_view name) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_sieve_script(unicode::lower(address), name);
    return utf8_text(fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); }));
  });
}

std::optional<std::string> ProvisionRegistry::sieve_active_name(std::string_view address) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_sieve_active(unicode::lower(address));
    return fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
}

std::optional<RecoveryRecord> ProvisionRegistry::recovery_record(std::string_view account_id) const {
  return guarded([&]() -> std::optional<RecoveryRecord> {
    const std::string key = Keyspace::prov_recovery(account_id);
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    try {
      return tolvin::json::read<RecoveryRecord>(*v);
    } catch (const tolvin::json::DecodeError& e) {
      throw AdminError::invalid("recovery record of " + core::quoted(account_id) + ": " + e.what());
    }
  });
}

}  // namespace tolvin::admin::provision
