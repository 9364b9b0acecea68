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

namespace {

// One object's rows, inside a transaction: the schedule row is read (a
// conflict-tracked read, so concurrent writers of the object's rows take
// turns), the due-index row of its time cleared, then the rows of `at` set.
void schedule_in_txn(fdb::Transaction& tx, std::string_view tenant, std::string_view account,
                     std::string_view collection, std::string_view object, const std::string& key,
                     const std::optional<std::string>& due, std::optional<int64_t> at) {
  if (auto old = alarms::read_at(tx, key)) tx.clear(Keyspace::alarm_due(*old, tenant, account, collection, object));
  if (at) {
    tx.set(*due, "\x01");
    tx.set(key, alarms::encode_at(*at));
  } else {
    tx.clear(key);
  }
}

}  // namespace

void Store::alarm_schedule(std::string_view tenant, std::string_view account, std::string_view collection,
                           std::string_view object, std::optional<int64_t> at) const {
  const std::string key = Keyspace::alarm_at(tenant, account, collection, object);
  const std::optional<std::string> due =
      at ? std::optional(Keyspace::alarm_due(*at, tenant, account, collection, object)) : std::nullopt;
  fdb_call([&] {
    fdb::run(db_, [&](fdb::Transaction& tx) { schedule_in_txn(tx, tenant, account, collection, object, key, due, at); });
  });
}

void Store::alarm_schedule_batch(std::string_view tenant, std::string_view account,
                                 const std::vector<AlarmSchedule>& entries) const {
  if (entries.size() > kAlarmBatch)
    throw StoreError::invalid("an alarm batch of " + std::to_string(entries.size()) + " objects is over its limit (" +
                              std::to_string(kAlarmBatch) + ")");
  std::vector<std::pair<std::string, std::string>> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries)
    keys.emplace_back(Keyspace::alarm_at(tenant, account, e.collection, e.object),
                      Keyspace::alarm_due(e.at, tenant, account, e.collection, e.object));
  fdb_call([&] {
    fdb::run(db_, [&](fdb::Transaction& tx) {
      for (size_t i = 0; i < entries.size(); ++i)
        schedule_in_txn(tx, tenant, account, entries[i].collection, entries[i].object, keys[i].first,
                        keys[i].second, entries[i].at);
    });
  });
}

}  // namespace tolvin::store
