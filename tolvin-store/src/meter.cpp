/*
 * Counts usage per tenant and day, and folds daily figures into one summary for a period.
 * add_in_txn raises a counter inside the caller's transaction, month_range turns a month into its
 * first and last day number, and fold_period adds up counter rows and takes peaks and means from
 * stock samples. Days are counted from 1970-01-01.
 */
#include "tolvin/store/meter.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "bytes.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::store::meter {

// The names are part of the stored counter keys, so changing one starts a new counter and leaves
// the old one behind.
std::string_view name(MeterKind kind) {
  switch (kind) {
    case MeterKind::MsgsIn:
      return "msgs_in";
    case MeterKind::BytesIn:
      return "bytes_in";
    case MeterKind::MsgsOut:
      return "msgs_out";
    case MeterKind::RcptsOut:
      return "rcpts_out";
    case MeterKind::BytesOut:
      return "bytes_out";
  }
  return "";
}

void add_in_txn(fdb::Transaction& tx, std::string_view tenant, MeterKind kind, uint64_t day, uint64_t value) {
  // Adding zero would change no total, so the write is spared.
  if (value == 0) return;
  std::string operand;
  detail::put_le64(operand, value);
  // The atomic Add needs no read, so concurrent transactions on one counter do not conflict; it
  // takes its operand as little-endian.
  tx.atomic_op(Keyspace::meter(tenant, name(kind), day), operand, fdb::MutationType::Add);
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm),
// in 128 bits so that no day number of 64 bits overflows.
__int128 days_from_civil(__int128 y, unsigned m, unsigned d) {
  // The year is taken to start in March, which puts the leap day at its end, so January and
  // February belong to the year before.
  y -= m <= 2;
  // C++ division rounds toward zero; taking off 399 makes it round down for negative years, so -1
  // falls in era -1.
  __int128 era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<__int128>(doe) - 719468;
}

void civil_from_days(__int128 z, __int128* year, unsigned* month) {
  z += 719468;
  __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  __int128 y = static_cast<__int128>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  // mp counts months from March: 0 becomes 3, 9 becomes 12 and 10 becomes 1.
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  *year = y + (m <= 2);
  *month = m;
}

}  // namespace

std::string month_of(int64_t day) {
  __int128 year;
  unsigned month;
  civil_from_days(day, &year, &month);
  // The year fits 64 bits for every 64-bit day number. Width 4 counts a
  // minus sign, as the usual formatting of a signed year does.
  return fmt::format("{:04}-{:02}", static_cast<int64_t>(year), month);
}

std::optional<std::pair<uint64_t, uint64_t>> month_range(std::string_view period) {
  // The first dash must be at index 4, so the year part cannot carry a minus sign.
  if (period.size() != 7 || period.find('-') != 4) return std::nullopt;
  auto year = detail::parse_i64(period.substr(0, 4));
  auto month = detail::parse_i64(period.substr(5, 2));
  if (!year || !month || *year < 1970 || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  auto m = static_cast<unsigned>(*month);
  __int128 first = days_from_civil(*year, m, 1);
  // The last day is the one before the next month starts, which spares a table of month lengths:
  // 2024-02 gives 19754 to 19782. December moves on to January of the next year.
  __int128 next = m == 12 ? days_from_civil(*year + 1, 1, 1) : days_from_civil(*year, m + 1, 1);
  __int128 last = next - 1;
  auto clamp = [](__int128 v) { return v < 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
  return std::pair{clamp(first), clamp(last)};
}

PeriodUsage fold_period(std::string_view period, uint64_t from_day, uint64_t to_day,
                        const std::vector<MeterRow>& rows, const std::vector<StockSample>& samples) {
  PeriodUsage u;
  u.period = std::string(period);
  u.from_day = from_day;
  u.to_day = to_day;
  // Signed sums wrap as the counters themselves do.
  auto add = [](int64_t& to, int64_t v) {
    to = static_cast<int64_t>(static_cast<uint64_t>(to) + static_cast<uint64_t>(v));
  };
  // Rows and samples are not checked against the day range; the caller must pass those of the
  // period alone.
  for (const MeterRow& r : rows) {
    switch (r.meter) {
      case MeterKind::MsgsIn:
        add(u.msgs_in, r.value);
        break;
      case MeterKind::BytesIn:
        add(u.bytes_in, r.value);
        break;
      case MeterKind::MsgsOut:
        add(u.msgs_out, r.value);
        break;
      case MeterKind::RcptsOut:
        add(u.rcpts_out, r.value);
        break;
      case MeterKind::BytesOut:
        add(u.bytes_out, r.value);
        break;
    }
  }
  const uint64_t n = samples.size();
  u.stock_samples = n;
  // Both ends count, so days 10 to 12 make 3; a reversed range counts as 1.
  u.period_days = to_day < from_day ? 1 : to_day - from_day + 1;
  if (n == 0) return u;  // no evidence: not complete
  unsigned __int128 mailboxes = 0, storage = 0;
  u.complete = true;
  for (const StockSample& s : samples) {
    // Each peak is taken by itself, so the peaks may come from different samples.
    u.mailboxes_peak = std::max(u.mailboxes_peak, s.mailboxes);
    u.active_mailboxes_peak = std::max(u.active_mailboxes_peak, s.active_accounts);
    u.storage_bytes_peak = std::max(u.storage_bytes_peak, s.storage_logical_bytes);
    u.domains_peak = std::max(u.domains_peak, s.domains);
    mailboxes += s.mailboxes;
    storage += s.storage_logical_bytes;
    // One incomplete sample makes the whole period incomplete. The number of samples is not
    // compared with period_days here.
    u.complete = u.complete && s.complete;
  }
  // The mean of values of 64 bits fits 64 bits; the sums are taken wider.
  u.mailboxes_mean = static_cast<uint64_t>(mailboxes / n);
  u.storage_bytes_mean = static_cast<uint64_t>(storage / n);
  return u;
}

std::string encode_stock_sample(const StockSample& sample) { return json::write(sample); }
std::optional<StockSample> decode_stock_sample(std::string_view value) { return json::try_read<StockSample>(value); }
std::string encode_period_usage(const PeriodUsage& usage) { return json::write(usage); }
std::optional<PeriodUsage> decode_period_usage(std::string_view value) { return json::try_read<PeriodUsage>(value); }

}  // namespace tolvin::store::meter
