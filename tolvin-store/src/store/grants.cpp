// Reading and withdrawing mailbox grants in bulk, and listing an account's
// recovery records.
#include <functional>
#include <string>
#include <vector>

#include "tolvin/store/acl.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/undelete.hpp"

namespace tolvin::store {

namespace {

constexpr std::size_t kAclBatch = 128;
constexpr std::size_t kSharedBatch = 512;

// Reads [begin, end) `batch` keys at a time, one transaction each, and hands
// each batch to `handle` outside the transaction. The next read continues
// after the last key read, so rows that handling leaves in place are never
// read again; a batch shorter than `batch` ends the walk.
void walk_keys(fdb::Database& db, std::string_view begin, std::string_view end, std::size_t batch,
               const std::function<void(const std::vector<std::string>&)>& handle) {
  std::string from(begin);
  for (;;) {
    auto keys = fdb_call([&] {
      return fdb::read(db, [&](fdb::Transaction& tx) {
        std::vector<std::string> out;
        for (auto& [k, v] : range_kv(tx, from, end, batch, false)) out.push_back(std::move(k));
        return out;
      });
    });
    handle(keys);
    if (keys.size() < batch) return;
    from = keys.back() + '\0';
  }
}

}  // namespace

std::vector<AclEntry> Store::get_acl(std::string_view tenant, std::string_view account,
                                     std::string_view mailbox) const {
  const std::string prefix = Keyspace::mailbox_acl_prefix(tenant, account, mailbox);
  const std::string end = Keyspace::prefix_end(prefix);
  auto rows = fdb_call([&] {
    return fdb::read(db_, [&](fdb::Transaction& tx) { return range_kv(tx, prefix, end, kAclBatch, false); });
  });
  std::vector<AclEntry> out;
  for (std::size_t i = 0; i < rows.size() && i < kAclBatch; ++i)
    if (auto e = AclEntry::decode(rows[i].second)) out.push_back(std::move(*e));
  return out;
}

uint64_t Store::clear_acl(std::string_view tenant, std::string_view account, std::string_view mailbox) const {
  const std::string prefix = Keyspace::mailbox_acl_prefix(tenant, account, mailbox);
  const std::string end = Keyspace::prefix_end(prefix);
  uint64_t withdrawn = 0;
  walk_keys(db_, prefix, end, kAclBatch, [&](const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      // A key no builder makes names no grantee and no shared row; it goes
      // with the owner's range.
      auto grantee = acl::grantee_of_row(prefix, key);
      if (!grantee) continue;
      delete_acl(tenant, account, mailbox, *grantee);
      ++withdrawn;
    }
  });
  return withdrawn;
}

std::vector<SharedMailbox> Store::shared_with(std::string_view tenant, std::string_view account,
                                              uint64_t max) const {
  const std::string prefix = Keyspace::shared_with_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(prefix);
  std::vector<SharedMailbox> out;
  if (max == 0) return out;
  auto rows = fdb_call([&] {
    return fdb::read(db_, [&](fdb::Transaction& tx) { return range_kv(tx, prefix, end, max, false); });
  });
  for (std::size_t i = 0; i < rows.size() && i < max; ++i)
    if (auto s = Keyspace::parse_shared_with(rows[i].first, prefix.size())) out.push_back(std::move(*s));
  return out;
}

uint64_t Store::revoke_grants_to(std::string_view tenant, std::string_view account) const {
  const std::string prefix = Keyspace::shared_with_prefix(tenant, account);
  const std::string end = Keyspace::prefix_end(prefix);
  uint64_t withdrawn = 0;
  walk_keys(db_, prefix, end, kSharedBatch, [&](const std::vector<std::string>& keys) {
    for (const std::string& key : keys) {
      auto shared = Keyspace::parse_shared_with(key, prefix.size());
      if (!shared) continue;
      delete_acl(tenant, shared->owner, shared->mailbox, account);
      ++withdrawn;
    }
  });
  return withdrawn;
}

std::vector<DeletedEntry> Store::list_deleted(std::string_view tenant, std::string_view account,
                                              uint64_t limit) const {
  const std::string prefix = Keyspace::undelete_prefix(tenant, account);
  std::string end = Keyspace::prefix_end(prefix);
  std::vector<DeletedEntry> out;
  fdb::RangeOptions opts;
  opts.mode = fdb::StreamingMode::WantAll;
  opts.snapshot = true;
  opts.reverse = true;
  while (out.size() < limit) {
    // Newest first: each reply continues below the last key it returned.
    fdb::RangeResult page = fdb_call([&] {
      return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get_range(prefix, end, opts).get(); });
    });
    for (const fdb::KeyValue& kv : page.kvs) {
      if (out.size() >= limit) break;
      auto numbers = undelete::split_suffix(std::string_view(kv.key).substr(prefix.size()));
      if (!numbers || !undelete::decode(numbers->first, numbers->second, kv.value)) continue;
      out.push_back({numbers->first, numbers->second});
    }
    if (page.kvs.empty() || !page.more) break;
    end = page.kvs.back().key;
  }
  return out;
}

}  // namespace tolvin::store
