#include <unordered_map>

#include "bytes.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/alarms.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace alarms {

std::optional<int64_t> decode_at(const std::optional<std::string>& value) {
  if (!value || value->size() < 8) return std::nullopt;
  return static_cast<int64_t>(detail::get_be(*value, 0, 8));
}

std::optional<int64_t> read_at(fdb::Transaction& tx, std::string_view schedule_key) {
  return decode_at(tx.get(schedule_key).get());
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
  std::vector<AccountAlarmSchedule> all;
  all.reserve(entries.size());
  for (const auto& e : entries) all.push_back({std::string(account), e});
  alarm_schedule_batch(tenant, all);
}

void Store::alarm_schedule_batch(std::string_view tenant, const std::vector<AccountAlarmSchedule>& entries) const {
  if (entries.size() > kAlarmBatch)
    throw StoreError::invalid("an alarm batch of " + std::to_string(entries.size()) + " objects is over its limit (" +
                              std::to_string(kAlarmBatch) + ")");
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries)
    keys.push_back(Keyspace::alarm_at(tenant, e.account, e.schedule.collection, e.schedule.object));
  fdb_call([&] {
    fdb::run_batch(
        db_, entries.size(), alarm_window_, {},
        [&](fdb::Transaction& tx, bool, size_t lo, size_t hi) {
          // Every schedule row is asked for before any is waited on, so that a
          // cluster answers them together; an object named twice takes the
          // time its earlier entry wrote. Rows replaced twice (a commit that
          // landed and is retried) end the same.
          std::vector<fdb::Future<std::optional<std::string>>> reads;
          reads.reserve(hi - lo);
          for (size_t i = lo; i < hi; ++i) reads.push_back(tx.get(keys[i]));
          std::unordered_map<std::string_view, int64_t> written;
          for (size_t i = lo; i < hi; ++i) {
            const AccountAlarmSchedule& e = entries[i];
            std::optional<int64_t> old = alarms::decode_at(reads[i - lo].get());
            if (auto it = written.find(keys[i]); it != written.end()) old = it->second;
            if (old) tx.clear(Keyspace::alarm_due(*old, tenant, e.account, e.schedule.collection, e.schedule.object));
            tx.set(Keyspace::alarm_due(e.schedule.at, tenant, e.account, e.schedule.collection, e.schedule.object),
                   "\x01");
            tx.set(keys[i], alarms::encode_at(e.schedule.at));
            written[keys[i]] = e.schedule.at < 0 ? 0 : e.schedule.at;
          }
        },
        [](size_t, size_t, const fdb::Error& e) { throw e; });
  });
}

}  // namespace tolvin::store
