// Passwords and second factors of accounts.
#include "provision/common.hpp"
#include "tolvin/admin/account_hash.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

namespace {

constexpr std::size_t kMinPasswordBytes = 8;
// Recovery codes counted per transaction: far below what a transaction can
// read in its five seconds.
constexpr std::size_t kCodePage = 10'000;

}  // namespace

PasswordSet ProvisionRegistry::set_password(std::string_view account_id, std::string_view password) const {
  if (auto first = account_by_id(account_id); first && ldap_owns(first->address))
    throw AdminError::invalid("the address " + first->address +
                              " is managed by an external directory; change its password there");
  if (password.size() < kMinPasswordBytes)
    throw AdminError::invalid("password too short (min " + std::to_string(kMinPasswordBytes) + " chars)");
  auto rec = account_by_id(account_id);
  if (!rec) return PasswordSet::AccountGone;
  const std::string hash = account::hash_secret(password);
  return guarded([&] {
    const std::string cred = Keyspace::prov_cred(rec->id);
    std::vector<std::string> authfail{Keyspace::prov_authfail(rec->address)};
    for (const std::string& alias : rec->aliases) authfail.push_back(Keyspace::prov_authfail(alias));
    const std::string apppw = Keyspace::app_password_prefix(rec->id);
    const std::string sessions = Keyspace::prov_session_prefix(rec->id);
    fdb::run(db(), [&](fdb::Transaction& tx) {
      tx.set(cred, hash);
      for (const std::string& key : authfail) tx.clear(key);
      tx.clear_range(apppw, Keyspace::prefix_end(apppw));
      tx.clear_range(sessions, Keyspace::prefix_end(sessions));
    });
    return PasswordSet::Done;
  });
}

bool ProvisionRegistry::has_password(std::string_view account_id) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_cred(account_id);
    return fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get().has_value(); });
  });
}

TotpState ProvisionRegistry::totp_state(std::string_view account_id) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_totp(account_id);
    auto raw = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key, true).get(); });
    if (!raw) return TotpState::None;
    auto rec = tolvin::json::try_read<TotpRecord>(*raw);
    if (!rec) return TotpState::None;
    return rec->confirmed ? TotpState::Confirmed : TotpState::Pending;
  });
}

uint64_t ProvisionRegistry::totp_recovery_remaining(std::string_view account_id) const {
  return guarded([&] {
    const std::string prefix = Keyspace::prov_totp_recovery_prefix(account_id);
    const std::string end = Keyspace::prefix_end(prefix);
    std::string begin = prefix;
    uint64_t count = 0;
    for (;;) {
      auto page = fdb::run(db(), [&](fdb::Transaction& tx) {
        return fdbscan::read_up_to(tx, begin, end, kCodePage, true);
      });
      count += page.kvs.size();
      if (page.complete || page.kvs.empty()) return count;
      begin = page.kvs.back().key + '\0';
    }
  });
}

void ProvisionRegistry::totp_disable(std::string_view account_id) const {
  guarded([&] {
    const std::string record = Keyspace::prov_totp(account_id);
    const std::string prefix = Keyspace::prov_totp_recovery_prefix(account_id);
    const std::string end = Keyspace::prefix_end(prefix);
    fdb::run(db(), [&](fdb::Transaction& tx) {
      tx.clear(record);
      tx.clear_range(prefix, end);
    });
  });
}

}  // namespace tolvin::admin::provision
