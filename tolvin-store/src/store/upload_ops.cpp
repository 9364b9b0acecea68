// Access-grant removal and the reads behind upload reclamation.
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store {

bool Store::delete_acl(std::string_view tenant, std::string_view owner, std::string_view mailbox,
                       std::string_view grantee) const {
  fence_check(tenant);
  // Each builder refuses a segment holding a 00 byte, so a grantee read from
  // JSON can never name some other row.
  const std::string acl_key = Keyspace::mailbox_acl(tenant, owner, mailbox, grantee);
  const std::string shared_key = Keyspace::shared_with(tenant, grantee, owner, mailbox);
  const std::string state_key = Keyspace::state(tenant, owner, "Email");
  const bool existed = fdb_call([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) {
      // Not a snapshot read: a concurrent change of this grant conflicts.
      const bool found = tx.get(acl_key).get().has_value();
      tx.clear(acl_key);
      tx.clear(shared_key);
      tx.atomic_add(state_key, 1);
      return found;
    });
  });
  notify_push(tenant, owner);
  return existed;
}

std::optional<UploadRecord> Store::get_upload(std::string_view tenant, std::string_view account,
                                              std::string_view id) const {
  const std::string key = Keyspace::upload(tenant, account, id);
  auto value = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!value) return std::nullopt;
  return UploadRecord::decode(*value);
}

uint64_t Store::blob_refcount(const BlobId& sha) const {
  const std::string key = Keyspace::blob(sha.bytes());
  auto value = fdb_call([&] { return fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
  if (!value) return 0;
  // Only the first 8 bytes count; a shorter value is read zero-extended.
  return static_cast<uint64_t>(fdb::from_le64(std::string_view(*value).substr(0, 8)));
}

}  // namespace tolvin::store
