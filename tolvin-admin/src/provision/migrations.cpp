// Migration records and the account's coexistence state.
#include <algorithm>

#include "provision/common.hpp"
#include "tolvin/admin/fdbscan.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/admin/detail.hpp"
#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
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
    auto encode = [](const auto& rec) {
      try {
        return rec.serialize();
      } catch (const std::exception& e) {
        throw AdminError::invalid(std::string("cannot encode the record: ") + e.what());
      }
    };
    encode(record);  // refused before any transaction
    const std::string migration_key = Keyspace::prov_migration(record.address);
    const std::string account_key = Keyspace::prov_account(account.tenant_id, account.address);

    // The account is read in the same transaction and only its coexistence
    // is replaced: a blind rewrite of the caller's copy would bring back an
    // account deleted meanwhile, or undo a status, alias or quota change made
    // since the caller read it.
    std::optional<AdminError> refused = fdb::run(db(), [&](fdb::Transaction& tx) -> std::optional<AdminError> {
      auto stored = tx.get(account_key).get();
      auto current = stored ? tolvin::json::try_read<AccountRecord>(*stored) : std::nullopt;
      if (!current) return AdminError::conflict("account no longer exists: " + account.address, "");
      if (current->id != account.id)
        return AdminError::conflict("account was replaced meanwhile: " + account.address, current->id);
      Coexistence co;
      co.phase = record.phase;
      co.relay_to = record.relay_to.empty() ? current->address : record.relay_to;
      co.relay_host = record.relay_host;
      AccountRecord written = std::move(*current);
      written.coexistence = co;
      MigrationRecord kept = record;
      if (auto old = tx.get(migration_key).get())
        if (auto prior = tolvin::json::try_read<MigrationRecord>(*old)) tolvin::json::keep_unknown(kept.unknown, prior->unknown);
      const std::string account_json = encode(written);
      tx.set(migration_key, encode(kept));
      tx.set(account_key, account_json);
      tx.set(Keyspace::prov_addr(written.address), account_json);
      for (const auto& a : written.aliases) tx.set(Keyspace::prov_addr(a), account_json);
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

std::string clean_migration_text(std::string_view text) {
  const std::string valid = core::utf8_lossy(text);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const size_t len = std::max<size_t>(1, core::utf8_next(valid, i, &cp));
    if (!(cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))) out.append(valid, i, len);
    i += len;
  }
  return out;
}

namespace {

constexpr size_t kNoteChars = 200;
constexpr size_t kHistoryEntries = 32;

std::string cut_chars(const std::string& text, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < text.size() && n < chars; ++n) {
    char32_t cp = 0;
    i += std::max<size_t>(1, core::utf8_next(text, i, &cp));
  }
  return text.substr(0, i);
}

void stamp(MigrationRecord& rec, uint64_t now) {
  rec.updated_at_secs = now;
  rec.updated_at = rfc3339(now);
}

}  // namespace

bool ProvisionRegistry::hosts_address(std::string_view address) const {
  return guarded([&] {
    std::vector<std::string> keys{Keyspace::prov_addr(unicode::lower(address))};
    if (auto base = detail::base_address(address)) keys.push_back(Keyspace::prov_addr(unicode::lower(*base)));
    return fdb::run(db(), [&](fdb::Transaction& tx) {
      for (const auto& k : keys)
        if (tx.get(k).get()) return true;
      return false;
    });
  });
}

void ProvisionRegistry::check_relay_target(std::string_view relay_to) const {
  if (relay_to.empty()) return;
  if (relay_to.find('@') == std::string_view::npos)
    throw AdminError::invalid("relay target is not an address: " + std::string(relay_to));
  // A hosted address (an alias of the account, another account, a group)
  // would hand every relayed copy straight back to this platform.
  if (hosts_address(relay_to))
    throw AdminError::invalid("relay target " + std::string(relay_to) +
                              " is an address this platform hosts; relayed copies must go to the legacy system");
}

MigrationRecord ProvisionRegistry::set_migration(std::string_view address, MigrationPhase phase,
                                                 std::optional<uint64_t> watermark, std::string_view note) const {
  auto account = account_by_address(unicode::lower(address));
  if (!account) throw AdminError::invalid("unknown account: " + logsafe::Addr(address).to_string());
  MigrationRecord rec;
  if (auto found = get_migration(account->address)) {
    rec = std::move(*found);
  } else {
    rec.address = account->address;
  }
  rec.tenant_id = account->tenant_id;
  rec.account_id = account->id;
  rec.phase = phase;
  if (watermark) rec.watermark_modseq = *watermark;
  const uint64_t now = now_secs();
  stamp(rec, now);
  rec.history.push_back({phase, now, rec.updated_at, cut_chars(clean_migration_text(note), kNoteChars)});
  if (rec.history.size() > kHistoryEntries)
    rec.history.erase(rec.history.begin(), rec.history.end() - static_cast<std::ptrdiff_t>(kHistoryEntries));
  return commit_migration(std::move(rec), std::move(*account));
}

std::optional<MigrationRecord> ProvisionRegistry::set_migration_endpoints(std::string_view address,
                                                                          std::string_view relay_to,
                                                                          std::string_view relay_host,
                                                                          std::string_view source_host,
                                                                          std::string_view source_user) const {
  auto account = account_by_address(unicode::lower(address));
  if (!account) return std::nullopt;
  auto rec = get_migration(account->address);
  if (!rec) throw AdminError::invalid("no migration record for " + account->address + "; set a phase first");
  rec->relay_to = unicode::lower(clean_migration_text(relay_to));
  rec->relay_host = unicode::lower(clean_migration_text(relay_host));
  rec->source_host = clean_migration_text(source_host);
  rec->source_user = clean_migration_text(source_user);
  check_relay_target(rec->relay_to);
  stamp(*rec, now_secs());
  return commit_migration(std::move(*rec), std::move(*account));
}

std::optional<MigrationRecord> ProvisionRegistry::set_replay_progress(std::string_view address,
                                                                      uint64_t through) const {
  auto account = account_by_address(unicode::lower(address));
  if (!account) return std::nullopt;
  auto rec = get_migration(account->address);
  if (!rec) return std::nullopt;
  rec->replayed_through_modseq = std::max(rec->replayed_through_modseq, through);
  stamp(*rec, now_secs());
  return commit_migration(std::move(*rec), std::move(*account));
}

}  // namespace tolvin::admin::provision
