#include "bytes.hpp"
#include "tolvin/store/alarms.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace alarms {

std::optional<int64_t> read_at(fdb::Transaction& tx, std::string_view schedule_key) {
  auto v = tx.get(schedule_key).get();
  if (!v || v->size() < 8) return std::nullopt;
  return static_cast<int64_t>(detail::get_be(*v, 0, 8));
}

std::string encode_at(int64_t at) {
  std::string out;
  detail::put_be64(out, at < 0 ? 0 : static_cast<uint64_t>(at));
  return out;
}

}  // namespace alarms

void Store::alarm_schedule(std::string_view tenant, std::string_view account, std::string_view collection,
                           std::string_view object, std::optional<int64_t> at) const {
  const std::string key = Keyspace::alarm_at(tenant, account, collection, object);
  const std::string due = at ? Keyspace::alarm_due(*at, tenant, account, collection, object) : std::string();
  fdb_call([&] {
    fdb::run(db_, [&](fdb::Transaction& tx) {
      if (auto old = alarms::read_at(tx, key)) tx.clear(Keyspace::alarm_due(*old, tenant, account, collection, object));
      if (at) {
        tx.set(due, "\x01");
        tx.set(key, alarms::encode_at(*at));
      } else {
        tx.clear(key);
      }
    });
  });
}

}  // namespace tolvin::store
