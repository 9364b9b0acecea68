#include <limits>

#include "bytes.hpp"
#include "paging.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {
namespace {

uint64_t next_day(uint64_t to) { return to == std::numeric_limits<uint64_t>::max() ? to : to + 1; }

// The day of a meter or sample key: its last segment as an unsigned decimal.
std::optional<uint64_t> key_day(std::string_view key) {
  size_t nul = key.rfind('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::string_view digits = key.substr(nul + 1);
  if (!detail::valid_utf8(digits)) return std::nullopt;
  return detail::parse_u64(digits);
}

}  // namespace

std::vector<std::pair<uint64_t, int64_t>> Store::list_meters(std::string_view tenant, meter::MeterKind kind,
                                                             uint64_t from, uint64_t to) const {
  std::string_view name = meter::name(kind);
  std::string begin = Keyspace::meter(tenant, name, from);
  std::string end = Keyspace::meter(tenant, name, next_day(to));
  std::vector<std::pair<uint64_t, int64_t>> out;
  fdb_call([&] {
    detail::for_each_row(db_, begin, end, [&](const fdb::KeyValue& kv) {
      auto day = key_day(kv.key);
      if (!day || kv.value.size() < 8) return;
      out.emplace_back(*day, static_cast<int64_t>(detail::get_le64(kv.value, 0)));
    });
  });
  return out;
}

void Store::put_stock_sample(std::string_view tenant, uint64_t day, const meter::StockSample& sample) const {
  std::string key = Keyspace::meter_stock(tenant, day);
  std::string value = meter::encode_stock_sample(sample);
  fdb_call([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.set(key, value); }); });
}

std::vector<std::pair<uint64_t, meter::StockSample>> Store::list_stock_samples(std::string_view tenant, uint64_t from,
                                                                               uint64_t to) const {
  std::string begin = Keyspace::meter_stock(tenant, from);
  std::string end = Keyspace::meter_stock(tenant, next_day(to));
  std::vector<std::pair<uint64_t, meter::StockSample>> out;
  fdb_call([&] {
    detail::for_each_row(db_, begin, end, [&](const fdb::KeyValue& kv) {
      auto day = key_day(kv.key);
      if (!day) return;
      auto sample = meter::decode_stock_sample(kv.value);
      if (sample) out.emplace_back(*day, std::move(*sample));
    });
  });
  return out;
}

std::pair<meter::PeriodUsage, bool> Store::freeze_period(std::string_view tenant,
                                                         const meter::PeriodUsage& usage) const {
  // One spelling per month: "2024-+5" and "2024-05" freeze one record.
  meter::PeriodUsage fresh = usage;
  if (auto range = meter::month_range(usage.period)) fresh.period = meter::month_of(static_cast<int64_t>(range->first));
  std::string key = Keyspace::usage_period(tenant, fresh.period);
  fresh.frozen_ms = core::now_ms();
  std::string value = meter::encode_period_usage(fresh);
  return fdb_call([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) -> std::pair<meter::PeriodUsage, bool> {
      // A plain read: two freezes of one month conflict, and the retried one
      // finds the first record.
      if (auto stored = tx.get(key).get()) {
        if (auto rec = meter::decode_period_usage(*stored)) return {std::move(*rec), false};
      }
      tx.set(key, value);
      return {fresh, true};
    });
  });
}

}  // namespace tolvin::store
