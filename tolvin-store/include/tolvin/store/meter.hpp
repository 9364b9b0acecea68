#pragma once
// The usage meter: day meters raised inside the transactions that cause the
// traffic, daily stock samples and frozen monthly periods.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store::meter {

// The five day meters; the index is the meter's number.
enum class MeterKind : uint8_t { MsgsIn = 0, BytesIn = 1, MsgsOut = 2, RcptsOut = 3, BytesOut = 4 };

inline constexpr std::array<MeterKind, 5> kAllKinds{MeterKind::MsgsIn, MeterKind::BytesIn, MeterKind::MsgsOut,
                                                     MeterKind::RcptsOut, MeterKind::BytesOut};

// "msgs_in", "bytes_in", "msgs_out", "rcpts_out", "bytes_out".
std::string_view name(MeterKind kind);

// Adds value to the meter's day cell with one atomic add in the caller's
// transaction; reads nothing. A value of 0 sends nothing.
void add_in_txn(fdb::Transaction& tx, std::string_view tenant, MeterKind kind, uint64_t day, uint64_t value);

// "YYYY-MM" of the month holding a day number (proleptic Gregorian).
std::string month_of(int64_t day);

// (first day, last day) of a "YYYY-MM" period of the years 1970 to 9999.
std::optional<std::pair<uint64_t, uint64_t>> month_range(std::string_view period);

// The stock of one tenant on one day.
struct StockSample {
  uint64_t accounts = 0;
  uint64_t active_accounts = 0;
  uint64_t mailboxes = 0;
  uint64_t storage_logical_bytes = 0;
  uint64_t domains = 0;
  bool complete = false;  // false: taken with gaps

  bool operator==(const StockSample&) const = default;
  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("StockSample", required("accounts", &StockSample::accounts),
                  required("active_accounts", &StockSample::active_accounts),
                  required("mailboxes", &StockSample::mailboxes),
                  required("storage_logical_bytes", &StockSample::storage_logical_bytes),
                  required("domains", &StockSample::domains), required("complete", &StockSample::complete));
  }
};

// The frozen usage of one tenant in one month.
struct PeriodUsage {
  std::string period;  // "YYYY-MM"
  uint64_t from_day = 0;
  uint64_t to_day = 0;
  int64_t msgs_in = 0;  // a meter may be lowered below 0
  int64_t bytes_in = 0;
  int64_t msgs_out = 0;
  int64_t rcpts_out = 0;
  int64_t bytes_out = 0;
  uint64_t mailboxes_peak = 0;
  uint64_t mailboxes_mean = 0;
  uint64_t active_mailboxes_peak = 0;
  uint64_t storage_bytes_peak = 0;
  uint64_t storage_bytes_mean = 0;
  uint64_t domains_peak = 0;
  uint64_t stock_samples = 0;
  uint64_t period_days = 0;
  bool complete = false;
  uint64_t frozen_ms = 0;

  bool operator==(const PeriodUsage&) const = default;
  static constexpr auto json_record() {
    using namespace tolvin::json;
    using P = PeriodUsage;
    return record("PeriodUsage", required("period", &P::period), required("from_day", &P::from_day),
                  required("to_day", &P::to_day), required("msgs_in", &P::msgs_in),
                  required("bytes_in", &P::bytes_in), required("msgs_out", &P::msgs_out),
                  required("rcpts_out", &P::rcpts_out), required("bytes_out", &P::bytes_out),
                  required("mailboxes_peak", &P::mailboxes_peak), required("mailboxes_mean", &P::mailboxes_mean),
                  required("active_mailboxes_peak", &P::active_mailboxes_peak),
                  required("storage_bytes_peak", &P::storage_bytes_peak),
                  required("storage_bytes_mean", &P::storage_bytes_mean),
                  required("domains_peak", &P::domains_peak), required("stock_samples", &P::stock_samples),
                  required("period_days", &P::period_days), required("complete", &P::complete),
                  required("frozen_ms", &P::frozen_ms));
  }
};

// One day meter cell of a tenant: its day, its count and which meter.
struct MeterRow {
  uint64_t day = 0;
  int64_t value = 0;
  MeterKind meter = MeterKind::MsgsIn;
};

// A month's record from its day meters and stock samples: sums of the
// meters, peaks and floored means of the samples, complete when at least one
// sample was read and every sample read is complete. frozen_ms is 0.
PeriodUsage fold_period(std::string_view period, uint64_t from_day, uint64_t to_day,
                        const std::vector<MeterRow>& rows, const std::vector<StockSample>& samples);

std::string encode_stock_sample(const StockSample& sample);
std::optional<StockSample> decode_stock_sample(std::string_view value);
std::string encode_period_usage(const PeriodUsage& usage);
std::optional<PeriodUsage> decode_period_usage(std::string_view value);

}  // namespace tolvin::store::meter
