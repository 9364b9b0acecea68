#include "marker.hpp"

#include <openssl/rand.h>

#include <optional>

#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace detail {

namespace {
Hash16 random_marker() {
  Hash16 m{};
  if (RAND_bytes(m.data(), static_cast<int>(m.size())) != 1) throw StoreError::fdb("no random bytes for a call marker");
  return m;
}
}  // namespace

// A call retries within seconds; markers of the day before yesterday and
// earlier are past every retry window, with a day of margin for clocks that
// differ. The first day kept, none on the epoch's first day.
std::optional<uint64_t> first_kept_day(uint64_t today) {
  if (today < 1) return std::nullopt;
  return today - 1;
}

CallMarker::CallMarker(std::string_view tenant, std::string_view account) {
  const uint64_t day = now_secs() / 86400;
  key_ = Keyspace::append_marker(tenant, account, day, random_marker());
  prefix_ = Keyspace::append_marker_prefix(tenant, account);
  if (auto kept = first_kept_day(day)) expired_end_ = Keyspace::append_marker_day(tenant, account, *kept);
}

CallMarker CallMarker::blob_reference() {
  const uint64_t day = now_secs() / 86400;
  CallMarker m;
  m.key_ = Keyspace::blob_marker(day, random_marker());
  m.prefix_ = Keyspace::blob_marker_prefix();
  if (auto kept = first_kept_day(day)) m.expired_end_ = Keyspace::blob_marker_day(*kept);
  return m;
}

void CallMarker::write(fdb::Transaction& tx, std::string_view value) const {
  tx.set(key_, value);
  if (!expired_end_.empty()) tx.clear_range(prefix_, expired_end_);
}

}  // namespace detail

namespace {
void clear_before(fdb::Database& db, const std::string& begin, const std::string& end) {
  fdb_call([&] { fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(begin, end); }); });
}
}  // namespace

void Store::clear_expired_append_markers(std::string_view tenant, std::string_view account) const {
  const std::string prefix = Keyspace::append_marker_prefix(tenant, account);
  if (auto kept = detail::first_kept_day(now_secs() / 86400))
    clear_before(db_, prefix, Keyspace::append_marker_day(tenant, account, *kept));
}

void Store::clear_expired_blob_markers() const {
  if (auto kept = detail::first_kept_day(now_secs() / 86400))
    clear_before(db_, Keyspace::blob_marker_prefix(), Keyspace::blob_marker_day(*kept));
}

}  // namespace tolvin::store
