// Account creation, lookup, listing and counting.
#include <variant>

#include "provision/common.hpp"
#include "tolvin/admin/detail.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/group.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/core/uuid.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::provision {

using internal::guarded;
using store::Keyspace;

namespace {

// The body's outcome for one attempt.
struct Created {};
struct LandedBefore {};  // an earlier attempt committed although it was reported failed
struct Refused {
  std::string message;
};
using Outcome = std::variant<Created, LandedBefore, Refused>;

std::optional<std::string> entry_account_id(const std::string& value) {
  try {
    auto e = group::AddressEntry::decode(value);
    if (e.is_account()) return e.account().id;
  } catch (const tolvin::json::DecodeError&) {
  }
  return std::nullopt;
}

}  // namespace

AccountRecord ProvisionRegistry::create_account_full(std::string_view tenant_id, std::string_view local_part,
                                                     std::string_view domain, std::string_view domain_id,
                                                     std::string_view display_name,
                                                     const std::vector<std::string>& aliases,
                                                     uint64_t quota_bytes) const {
  return guarded([&] {
    const std::string_view local = core::trim_unicode_ws(local_part);
    if (local.empty() || local.find('@') != std::string_view::npos || unicode::has_white_space(local) ||
        unicode::has_control(local))
      throw AdminError::invalid("bad localPart: " + core::quoted(local_part));

    // The domain is lower-cased exactly as a lookup lower-cases a whole
    // address, so that the account is always found by its own address.
    const std::string dom = unicode::lower(core::trim_unicode_ws(domain));
    if (dom.empty() || dom.find('@') != std::string::npos || unicode::has_control(dom))
      throw AdminError::invalid("bad domain: " + core::quoted(dom));
    const std::string address = unicode::lower(local) + "@" + dom;
    if (unicode::lower(address) != address)
      throw AdminError::invalid("bad address: " + core::quoted(address) + " changes when lower-cased again");

    std::vector<std::string> kept;
    for (const auto& a : aliases) {
      std::string alias = unicode::lower(core::trim_unicode_ws(a));
      if (alias.find('@') == std::string::npos || unicode::has_control(alias))
        throw AdminError::invalid("bad alias: " + core::quoted(alias));
      if (alias == address) continue;
      bool seen = false;
      for (const auto& k : kept) seen = seen || k == alias;
      if (!seen) kept.push_back(std::move(alias));
    }

    if (!get_tenant(tenant_id)) throw AdminError::invalid("unknown tenant: " + std::string(tenant_id));

    AccountRecord rec;
    rec.id = core::uuid_v4();
    rec.tenant_id = std::string(tenant_id);
    rec.address = address;
    rec.domain = dom;
    rec.domain_id = std::string(domain_id);
    rec.display_name = std::string(display_name);
    rec.status = AccountStatus::Active;
    rec.quota_bytes = quota_bytes;
    rec.aliases = kept;
    rec.created_at_secs = now_secs();
    rec.created_at = rfc3339(rec.created_at_secs);
    std::string json;
    json.reserve(128);
    try {
      tolvin::json::write_to(json, rec);
    } catch (const std::exception& e) {
      throw AdminError::invalid(std::string("cannot encode the account record: ") + e.what());
    }

    // Keys built once; a refused segment fails before any transaction.
    const std::string tenant_key = Keyspace::prov_tenant(rec.tenant_id);
    std::vector<std::pair<std::string, std::string>> addr_keys;  // (address, key)
    addr_keys.emplace_back(address, Keyspace::prov_addr(address));
    for (const auto& a : kept) addr_keys.emplace_back(a, Keyspace::prov_addr(a));
    const std::string account_key = Keyspace::prov_account(rec.tenant_id, address);
    const std::string id_key = Keyspace::prov_account_id(rec.id);
    std::string id_value = rec.tenant_id;
    id_value.push_back('\0');
    id_value += address;

    // The domains the addresses claim: where a domain record exists, it must
    // be this tenant's, or the account would receive another tenant's mail.
    std::vector<std::pair<std::string, std::string>> domain_keys;  // (domain, index key)
    auto claim = [&](const std::string& addr) {
      const std::string d = addr.substr(addr.rfind('@') + 1);
      for (const auto& [seen, _] : domain_keys)
        if (seen == d) return;
      domain_keys.emplace_back(d, Keyspace::domain_index(d));
    };
    claim(address);
    for (const auto& a : kept) claim(a);

    std::string owner_domain_id;
    Outcome outcome = fdb::run(db(), [&](fdb::Transaction& tx) -> Outcome {
      owner_domain_id.clear();
      if (!tx.get(tenant_key).get()) return Refused{"unknown tenant: " + rec.tenant_id};
      for (const auto& [d, key] : domain_keys) {
        auto raw = tx.get(key).get();
        auto owner = raw ? tolvin::json::try_read<domains::DomainRecord>(*raw) : std::nullopt;
        if (owner && !owner->tenant.empty() && owner->tenant != rec.tenant_id) {
          owner_domain_id = owner->domain_id;
          return Refused{"domain " + core::quoted(d) + " belongs to another tenant"};
        }
      }
      for (const auto& [addr, key] : addr_keys) {
        auto existing = tx.get(key).get();
        if (!existing) continue;
        // Our own id: a commit reported as unknown did land (the writes are
        // all in one transaction, so every one of them is there).
        if (entry_account_id(*existing) == rec.id) return LandedBefore{};
        return Refused{"address already exists: " + addr};
      }
      for (const auto& [addr, key] : addr_keys) tx.set(key, json);
      tx.set(account_key, json);
      tx.set(id_key, id_value);
      tx.atomic_add(Keyspace::prov_stats_accounts(), 1);
      if (webhooks_) {
        nlohmann::json data = {{"accountId", rec.id},
                               {"address", rec.address},
                               {"domain", rec.domain},
                               {"domainId", rec.domain_id},
                               {"status", "active"},
                               {"tenantId", rec.tenant_id}};
        const uint64_t at_ms = rec.created_at_secs * 1000;
        std::string env = webhooks::envelope(webhooks::EventKind::AccountCreated, "tenant", rec.tenant_id, at_ms,
                                             std::move(data));
        webhooks_->enqueue_in_txn(tx, webhooks::EventKind::AccountCreated, "tenant", rec.tenant_id, env, at_ms);
      }
      return Created{};
    });
    if (auto* r = std::get_if<Refused>(&outcome)) throw AdminError::conflict(r->message, owner_domain_id);
    return rec;
  });
}

std::optional<AccountRecord> ProvisionRegistry::account_by_id(std::string_view id) const {
  return guarded([&]() -> std::optional<AccountRecord> {
    const std::string key = Keyspace::prov_account_id(id);
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    const std::string text = core::utf8_lossy(*v);
    const std::size_t zero = text.find('\0');
    if (zero == std::string::npos) return std::nullopt;
    std::string account_key;
    try {
      account_key = Keyspace::prov_account(text.substr(0, zero), text.substr(zero + 1));
    } catch (const store::StoreError&) {
      return std::nullopt;  // an account part with a further 00 names no account key
    }
    auto rec = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(account_key).get(); });
    if (!rec) return std::nullopt;
    return tolvin::json::try_read<AccountRecord>(*rec);
  });
}

std::optional<AccountRecord> ProvisionRegistry::account_by_address(std::string_view address) const {
  return guarded([&]() -> std::optional<AccountRecord> {
    const std::string key = Keyspace::prov_addr(unicode::lower(address));
    auto v = fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!v) return std::nullopt;
    try {
      auto e = group::AddressEntry::decode(*v);
      if (e.is_account()) return e.account();
    } catch (const tolvin::json::DecodeError&) {
    }
    return std::nullopt;
  });
}

bool receives_mail(AccountStatus status) {
  switch (status) {
    case AccountStatus::Active:
    case AccountStatus::Locked:
    case AccountStatus::Maintenance:
      return true;
    case AccountStatus::Suspended:
    case AccountStatus::Deleted:
      return false;
  }
  return false;
}

std::optional<MailboxCoords> ProvisionRegistry::mailbox_coords(std::string_view address) const {
  auto rec = account_by_address(address);
  if (!rec) return std::nullopt;
  // The callers write mail into the account; a suspended account or one
  // being removed must not gain messages behind the operator's back.
  if (!receives_mail(rec->status))
    throw AdminError::invalid("account " + core::quoted(rec->address) + " is " +
                              std::string(tolvin::json::enum_name(rec->status)) + " and does not receive mail");
  return MailboxCoords{rec->tenant_id, rec->address};
}

std::optional<std::pair<AccountRecord, std::optional<std::string>>> ProvisionRegistry::account_for_delivery(
    std::string_view address) const {
  if (auto rec = account_by_address(address)) return std::make_pair(std::move(*rec), std::optional<std::string>());
  auto base = detail::base_address(address);
  if (!base) return std::nullopt;
  auto rec = account_by_address(*base);
  if (!rec) return std::nullopt;
  return std::make_pair(std::move(*rec), detail::detail_of(address));
}

Page ProvisionRegistry::list_accounts(std::string_view tenant_id, const std::optional<std::string>& cursor,
                                      uint32_t limit) const {
  return guarded([&] {
    const uint32_t lim = internal::page_limit(limit);
    const std::string prefix = Keyspace::prov_account_prefix(tenant_id);
    // The smallest key after the cursor's: addresses that extend it follow.
    const std::string begin = cursor ? Keyspace::prov_account(tenant_id, *cursor) + '\0' : prefix;
    const std::string end = Keyspace::prefix_end(prefix);
    // One page is limit + 1 rows or the rest of the range, however many
    // replies that takes.
    auto rows = fdb::run(db(), [&](fdb::Transaction& tx) {
      return fdbscan::read_up_to(tx, begin, end, lim + 1, false).kvs;
    });
    Page page;
    for (std::size_t i = 0; i < rows.size() && i < lim; ++i)
      if (auto a = tolvin::json::try_read<AccountRecord>(rows[i].value)) page.items.push_back(std::move(*a));
    // The cursor comes from the key, so undecodable rows never end the walk.
    if (rows.size() > lim) page.next = rows[lim - 1].key.substr(prefix.size());
    return page;
  });
}

uint64_t ProvisionRegistry::count_accounts_by_index() const {
  return guarded([&] {
    constexpr std::size_t kPage = 10000;
    const std::string prefix = Keyspace::prov_account_id_prefix();
    const std::string end = Keyspace::prefix_end(prefix);
    std::string begin = prefix;
    uint64_t total = 0;
    for (;;) {
      auto rows = fdb::run(db(), [&](fdb::Transaction& tx) { return fdbscan::read_up_to(tx, begin, end, kPage, false); });
      total += rows.kvs.size();
      if (rows.complete || rows.kvs.empty()) return total;
      begin = rows.kvs.back().key + '\0';
    }
  });
}

namespace {

// The counter's first 8 bytes as a signed little-endian number; nothing for
// a missing or shorter value.
std::optional<int64_t> stored_counter(const std::optional<std::string>& v) {
  if (!v || v->size() < 8) return std::nullopt;
  return fdb::from_le64(std::string_view(*v).substr(0, 8));
}

}  // namespace

std::optional<uint64_t> ProvisionRegistry::account_count() const {
  return guarded([&]() -> std::optional<uint64_t> {
    const std::string key = Keyspace::prov_stats_accounts();
    auto n = stored_counter(fdb::run(db(), [&](fdb::Transaction& tx) { return tx.get(key).get(); }));
    if (!n || *n < 0) return std::nullopt;
    return static_cast<uint64_t>(*n);
  });
}

std::optional<int64_t> ProvisionRegistry::recount_accounts(uint64_t count) const {
  return guarded([&] {
    const std::string key = Keyspace::prov_stats_accounts();
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      std::optional<int64_t> was = stored_counter(tx.get(key).get());
      tx.set(key, fdb::le64(static_cast<int64_t>(count)));
      return was;
    });
  });
}

AccountRecord ProvisionRegistry::set_account_status(std::string_view account_id, AccountStatus status) const {
  auto updated = try_set_account_status(account_id, status);
  if (!updated) throw AdminError::invalid("unknown account: " + std::string(account_id));
  return *updated;
}

std::optional<AccountRecord> ProvisionRegistry::try_set_account_status(std::string_view account_id,
                                                                       AccountStatus status) const {
  return guarded([&] {
    const std::string id_key = Keyspace::prov_account_id(account_id);
    return fdb::run(db(), [&](fdb::Transaction& tx) -> std::optional<AccountRecord> {
      auto index = tx.get(id_key).get();
      if (!index) return std::nullopt;
      const std::string text = core::utf8_lossy(*index);
      const std::size_t zero = text.find('\0');
      if (zero == std::string::npos || text.find('\0', zero + 1) != std::string::npos) return std::nullopt;
      const std::string account_key = Keyspace::prov_account(text.substr(0, zero), text.substr(zero + 1));
      auto stored = tx.get(account_key).get();
      auto rec = stored ? tolvin::json::try_read<AccountRecord>(*stored) : std::nullopt;
      if (!rec) return std::nullopt;
      rec->status = status;
      const std::string json = rec->serialize();
      tx.set(account_key, json);
      tx.set(Keyspace::prov_addr(rec->address), json);
      for (const auto& a : rec->aliases) tx.set(Keyspace::prov_addr(a), json);
      if (webhooks_) {
        const uint64_t at_ms = now_secs() * 1000;
        nlohmann::json data = {{"accountId", rec->id},
                               {"address", rec->address},
                               {"status", std::string(tolvin::json::enum_name(status))},
                               {"tenantId", rec->tenant_id}};
        std::string env = webhooks::envelope(webhooks::EventKind::AccountStatusChanged, "tenant", rec->tenant_id,
                                             at_ms, std::move(data));
        webhooks_->enqueue_in_txn(tx, webhooks::EventKind::AccountStatusChanged, "tenant", rec->tenant_id, env,
                                  at_ms);
      }
      return rec;
    });
  });
}

}  // namespace tolvin::admin::provision
