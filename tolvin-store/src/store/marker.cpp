#include "marker.hpp"

#include <openssl/rand.h>

#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store::detail {

namespace {
Hash16 random_marker() {
  Hash16 m{};
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) throw StoreError::fdb("no random bytes for a call marker");
  return m;
}
}  // namespace

CallMarker::CallMarker(std::string_view tenant, std::string_view account) {
  const uint64_t day = now_secs() / 86400;
  key_ = Keyspace::append_marker(tenant, account, day, random_marker());
  prefix_ = Keyspace::append_marker_prefix(tenant, account);
  if (day >= 1) expired_end_ = Keyspace::append_marker_day(tenant, account, day - 1);
}

CallMarker CallMarker::blob_reference() {
  const uint64_t day = now_secs() / 86400;
  CallMarker m;
  m.key_ = Keyspace::blob_marker(day, random_marker());
  m.prefix_ = Keyspace::blob_marker_prefix();
  if (day >= 1) m.expired_end_ = Keyspace::blob_marker_day(day - 1);
  return m;
}

void CallMarker::write(fdb::Transaction& tx, std::string_view value) const {
  tx.set(key_, value);
  if (!expired_end_.empty()) tx.clear_range(prefix_, expired_end_);
}

}  // namespace tolvin::store::detail
