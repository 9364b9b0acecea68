// The Sieve rows of an account: named scripts, the active name and the
// active text, which always holds the text of the active script.
#include "provision/common.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

void ProvisionRegistry::sieve_put_script(std::string_view address, std::string_view name,
                                         std::string_view text) const {
  guarded([&] {
    const std::string owner = unicode::lower(address);
    const std::string script_key = Keyspace::prov_sieve_script(owner, name);
    const std::string active_key = Keyspace::prov_sieve_active(owner);
    const std::string text_key = Keyspace::prov_sieve(owner);
    fdb::run(db(), [&](fdb::Transaction& tx) {
      tx.set(script_key, text);
      auto active = tx.get(active_key).get();
      if (active && *active == name) tx.set(text_key, text);
    });
  });
}

bool ProvisionRegistry::sieve_set_active(std::string_view address, const std::optional<std::string>& name) const {
  return guarded([&] {
    const std::string owner = unicode::lower(address);
    const std::string active_key = Keyspace::prov_sieve_active(owner);
    const std::string text_key = Keyspace::prov_sieve(owner);
    if (!name)
      return fdb::run(db(), [&](fdb::Transaction& tx) {
        tx.clear(active_key);
        tx.clear(text_key);
        return true;
      });
    const std::string script_key = Keyspace::prov_sieve_script(owner, *name);
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      auto text = tx.get(script_key).get();
      if (!text) return false;
      tx.set(active_key, *name);
      tx.set(text_key, *text);
      return true;
    });
  });
}

std::optional<std::string> ProvisionRegistry::sieve_get_script(std::string_view address, std::string_view name) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_sieve_script(unicode::lower(address), name);
    return fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
}

std::optional<std::string> ProvisionRegistry::sieve_active_name(std::string_view address) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_sieve_active(unicode::lower(address));
    return fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
}

std::optional<std::string> ProvisionRegistry::get_sieve(std::string_view address) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_sieve(unicode::lower(address));
    return fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
  });
}

}  // namespace tolvin::admin::provision
