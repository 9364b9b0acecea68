/*
 * Holds the bodies of three command line programs: one samples stock for a day, one freezes a
 * finished month per tenant, one prints a tenant's day meters as a table. Each program() goes
 * through start(), which brings up the runtime and the database network, then opens its handles
 * and passes them with today() and the standard streams to run(). The run() functions return the
 * exit status: 1 for a failure, 0 otherwise, and incomplete samples alone do not make it 1.
 */
#include "tolvin/usage/usage.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/civil.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/usage/sample.hpp"

namespace tolvin::usage {

namespace log = tolvin::log;
namespace meter = tolvin::store::meter;
using tolvin::core::escape_controls;
using backfill::walk::write_line;

uint64_t today() {
  // The sign is tested before the cast, because a negative count cast to unsigned would become a
  // huge day number. The division drops the part of the day already gone: second 86399 is still
  // day 0, second 86400 is day 1.
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs) / 86400;
}

namespace {

void line(std::FILE* f, const std::string& text) { write_line(f, text + "\n"); }

// The start every usage program shares: the log subscriber at WARN, the
// database network and a runtime running the body.
int start(const std::function<int()>& body) {
  // Optional so that it can be built inside the try and still be used after it. Locals are
  // destroyed in reverse order, so the network goes before the runtime, and the handles the body
  // opened are gone before either.
  std::optional<tolvin::core::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::system_error& e) {
    line(stderr, std::string("Error: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  tolvin::fdb::Network network;
  return runtime->block_on(body);
}

// Writes the error line itself, so a caller that gets none has only to return 1.
std::optional<tolvin::fdb::Database> open_db(std::FILE* err) {
  try {
    return tolvin::fdb::Database::open();
  } catch (const tolvin::Error& e) {
    line(err, std::string("fdb: ") + tolvin::core::escape_controls(e.what()));
    return std::nullopt;
  }
}

}  // namespace

// ---- tolvin-usage-sample

namespace sample {

int run(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry,
        const tolvin::admin::domains::DomainRegistry& domains, const Options& o, uint64_t today, std::FILE* out,
        std::FILE* err) {
  // A day given in the options wins over today.
  const uint64_t day = o.day.value_or(today);
  sampler::SampleSummary s;
  try {
    // Dry-run lines go to out while the summary and the warning below go to err, so out holds
    // nothing but the samples.
    s = sampler::sample_all(store, registry, domains, day, o.dry_run, out);
  } catch (const sampler::SampleFailed& e) {
    line(err, std::string("usage sampling failed: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  line(err, fmt::format("day {}: sampled {} tenant(s), {} incomplete, {} failed", day, s.sampled, s.incomplete,
                        s.failed));
  if (s.incomplete > 0)
    line(err, fmt::format("WARNING: {} sample(s) are INCOMPLETE and must not be billed from \xE2\x80\x94 they "
                          "under-count. See the warnings above for which reads failed.",
                          s.incomplete));
  // Incomplete samples bring the warning but leave the status at 0; only a tenant that could not
  // be sampled or stored makes it 1.
  return s.failed > 0 ? 1 : 0;
}

int program(const Options& o) {
  return start([&] {
    tolvin::store::BlobStore blob = tolvin::store::BlobStore::connect(tolvin::store::BlobConfig::from_env());
    auto db = open_db(stderr);
    if (!db) return 1;
    const tolvin::admin::ProvisionRegistry registry(*db);
    const tolvin::admin::domains::DomainRegistry domains(std::make_shared<tolvin::fdb::Database>(*db));
    // The store takes over the blob handle here; blob must not be used after this line.
    const tolvin::store::Store store(*db, std::move(blob));
    return run(store, registry, domains, o, today(), stdout, stderr);
  });
}

}  // namespace sample

// ---- tolvin-usage-rollup

namespace rollup {

// Uses the same parser as run(), so a period accepted here is not turned down there as a bad one.
bool is_month(std::string_view period) { return meter::month_range(period).has_value(); }

namespace {

// One tenant's month from its five meters and its samples, each read in its
// own transaction; a failed read ends it with that error.
meter::PeriodUsage compute(const tolvin::store::Store& store, const std::string& tenant, const std::string& period,
                           uint64_t from, uint64_t to) {
  // The rows of all kinds share one list, so each row carries its kind for the fold to tell them
  // apart. Both bounds are days of the month itself, the last one included.
  std::vector<meter::MeterRow> rows;
  for (meter::MeterKind kind : meter::kAllKinds)
    for (const auto& [day, value] : store.list_meters(tenant, kind, from, to)) rows.push_back({day, value, kind});
  std::vector<meter::StockSample> samples;
  for (auto& [day, sample] : store.list_stock_samples(tenant, from, to)) samples.push_back(std::move(sample));
  return meter::fold_period(period, from, to, rows, samples);
}

}  // namespace

int run(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry, const Options& o,
        uint64_t today, std::FILE* out, std::FILE* err) {
  const uint64_t n = o.grace_days;
  std::string period;
  if (o.period) {
    period = *o.period;
  } else {
    // Without a period the month before the current one is taken, once the grace days have passed.
    // With today 19877 (2 June 2024) and grace 2, the current month starts on day 19875, 19877 is
    // not below 19875 + 2, and the day before the start, 19874, names May 2024. On day 19876
    // nothing is due yet, and that holds for a dry run too.
    const std::string current = meter::month_of(static_cast<int64_t>(today));
    const auto range = meter::month_range(current);
    if (!range) {
      line(err, "could not determine the current month");
      return 1;
    }
    const uint64_t first = range->first;
    // Day 0 has no day before it: first - 1 is unsigned and would wrap around below.
    if (first == 0 || today < first + n) {
      line(out, fmt::format("nothing due: the previous period's grace window ({} day(s)) has not passed yet", n));
      return 0;
    }
    period = meter::month_of(static_cast<int64_t>(first - 1));
  }
  // For a period from the options this is the check of its text; for a derived one it supplies the
  // bounds.
  const auto range = meter::month_range(period);
  if (!range) {
    line(err, "bad period " + escape_controls(period));
    return 1;
  }
  const auto [from, to] = *range;
  // One spelling per month ("2024-+5" is May 2024): one record, one key.
  period = meter::month_of(static_cast<int64_t>(from));
  // A month is closed only once it has ended, whatever the grace window.
  if (!o.dry_run && today < to + std::max<uint64_t>(n, 1)) {
    line(out, fmt::format("{} ends on day {}; its {}-day grace window has not passed (today is {}). Nothing frozen.",
                          period, to, n, today));
    return 0;
  }
  line(out, fmt::format("closing {} (days {}..={}, grace {}d)", period, from, to, n));

  uint64_t froze = 0, already = 0, failed = 0, incomplete = 0;
  std::optional<std::string> cursor;
  for (;;) {
    tolvin::admin::provision::TenantPage page;
    try {
      page = registry.list_tenants(cursor, 200);
    } catch (const tolvin::Error& e) {
      // Ends the run without the totals line. Months frozen for tenants of earlier pages stay
      // frozen.
      line(err, std::string("list tenants: ") + tolvin::core::escape_controls(e.what()));
      return 1;
    }
    for (const auto& t : page.items) {
      meter::PeriodUsage u;
      try {
        u = compute(store, t.id, period, from, to);
      } catch (const tolvin::Error& e) {
        log::error(kTarget, "period computation failed", {log::field("tenant", t.id), log::field("error", e.what())});
        ++failed;
        // One tenant's failed read does not stop the others; nothing is frozen for it, so a later
        // run can still close its month.
        continue;
      }
      // Judged on the figures computed now and before the freeze, so a tenant counted as already
      // frozen or as failed can be counted here as well.
      if (!u.complete) ++incomplete;
      if (o.dry_run) {
        line(out, fmt::format("  [dry-run] {} in={} out={} rcpts={} mailboxes_peak={} bytes_peak={} samples={}/{} "
                              "complete={}",
                              escape_controls(t.id), u.msgs_in, u.msgs_out, u.rcpts_out, u.mailboxes_peak,
                              u.storage_bytes_peak, u.stock_samples, u.period_days, u.complete));
        // Skips the freeze, so the totals line of a dry run shows 0 frozen and 0 already frozen.
        continue;
      }
      try {
        // The second member of the result tells whether this call froze the month or found it
        // frozen before.
        if (store.freeze_period(t.id, u).second) ++froze;
        else ++already;
      } catch (const tolvin::Error& e) {
        log::error(kTarget, "freeze failed", {log::field("tenant", t.id), log::field("error", e.what())});
        ++failed;
      }
    }
    if (!page.next) break;
    cursor = std::move(page.next);
  }
  line(out, fmt::format("{}: froze {}, already frozen {}, failed {}, incomplete {}", period, froze, already, failed,
                        incomplete));
  if (incomplete > 0)
    write_line(out, fmt::format("\n"
                                "WARNING: {} period(s) are INCOMPLETE \xE2\x80\x94 a daily stock sample did not\n"
                                "see every account, or the period has no samples at all. Those mailbox and\n"
                                "storage figures are a FLOOR, not a measurement. Do not bill from them\n"
                                "without checking why the samples are missing.\n",
                                incomplete));
  return failed > 0 ? 1 : 0;
}

int program(const Options& o) {
  return start([&] {
    tolvin::store::BlobStore blob = tolvin::store::BlobStore::connect(tolvin::store::BlobConfig::from_env());
    auto db = open_db(stderr);
    if (!db) return 1;
    const tolvin::admin::ProvisionRegistry registry(*db);
    auto store_db = open_db(stderr);
    if (!store_db) return 1;
    const tolvin::store::Store store(*store_db, std::move(blob));
    return run(store, registry, o, today(), stdout, stderr);
  });
}

}  // namespace rollup

// ---- tolvin-usage

namespace report {

// With a tenant in the options the registry is not touched and may be null. Without one, both
// registry and o.address are dereferenced, so the caller has to supply them.
std::optional<std::string> settle_tenant(const Options& o, const tolvin::admin::ProvisionRegistry* registry,
                                         std::FILE* err) {
  // Returned as given, without looking up whether such a tenant exists.
  if (o.tenant) return o.tenant;
  std::optional<tolvin::admin::provision::AccountRecord> account;
  try {
    account = registry->account_by_address(*o.address);
  } catch (const tolvin::Error& e) {
    line(err, "resolve " + escape_controls(*o.address) + ": " + e.what());
    return std::nullopt;
  }
  if (!account) {
    line(err, "no account for " + escape_controls(*o.address));
    return std::nullopt;
  }
  return account->tenant_id;
}

namespace {

// Titles, widths and the columns of the table share one index, and column m is filled from
// kAllKinds[m]. A change in the order of the kinds has to be made here too.
constexpr std::array<const char*, 5> kTitles{"msgs in", "bytes in", "msgs out", "rcpts out", "bytes out"};
constexpr std::array<int, 5> kWidths{9, 12, 10, 10, 12};

// Six cells, one space apart: the first left-aligned in 12, the others
// right-aligned; a longer text widens its own cell only.
std::string table_line(const std::string& first, const std::array<std::string, 5>& cells) {
  std::string s = fmt::format("{:<12}", first);
  // The inner braces take the width from the second argument: "3" in a column of 9 becomes eight
  // spaces and the digit, after the one space that parts the cells.
  for (std::size_t i = 0; i < cells.size(); ++i) s += fmt::format(" {:>{}}", cells[i], kWidths[i]);
  return s;
}

}  // namespace

// Collects all meters into a table by day before it writes anything to out, so a read that fails
// halfway leaves no partial report behind.
int run(const tolvin::store::Store& store, const std::string& tenant, uint64_t days, uint64_t today, std::FILE* out,
        std::FILE* err) {
  // The window includes today: 30 days up to day 20000 start at 19971. Close to day 0 the start is
  // held at 0 instead of wrapping, as with 30 days on day 10. days must be at least 1, since days
  // - 1 is unsigned.
  const uint64_t first = today >= days - 1 ? today - (days - 1) : 0;
  std::map<uint64_t, std::array<int64_t, 5>> table;
  try {
    for (std::size_t m = 0; m < meter::kAllKinds.size(); ++m)
      for (const auto& [day, value] : store.list_meters(tenant, meter::kAllKinds[m], first, today)) {
        // The first meter seen for a day creates its row with five zeros, so a kind with no value
        // that day shows 0, while a day with no meter at all gets no row.
        auto& cell = table.try_emplace(day, std::array<int64_t, 5>{}).first->second[m];
        // Added as unsigned, where overflow wraps by definition; on signed values it would be
        // undefined behaviour. The totals below are added the same way.
        cell = static_cast<int64_t>(static_cast<uint64_t>(cell) + static_cast<uint64_t>(value));
      }
  } catch (const tolvin::Error& e) {
    line(err, std::string("read meters: ") + tolvin::core::escape_controls(e.what()));
    return 1;
  }
  const std::string shown = escape_controls(tenant);
  if (table.empty()) {
    write_line(out, fmt::format("no usage recorded for {} in the last {} day(s)\n"
                                "\n"
                                "An absent day is a day with no traffic \xE2\x80\x94 the meters write nothing when\n"
                                "there is nothing to count. If you expected traffic, check that this is\n"
                                "the right tenant and that the frontend carrying it runs a build with\n"
                                "metering in it.\n",
                                shown, days));
    return 0;
  }
  std::string text = fmt::format("usage for tenant {}, last {} day(s)\n\n", shown, days);
  std::array<std::string, 5> titles;
  for (std::size_t i = 0; i < 5; ++i) titles[i] = kTitles[i];
  text += table_line("day", titles) + "\n";
  std::array<int64_t, 5> totals{};
  // The map is ordered by day number, so the rows come out oldest first.
  for (const auto& [day, values] : table) {
    std::array<std::string, 5> cells;
    for (std::size_t i = 0; i < 5; ++i) {
      totals[i] = static_cast<int64_t>(static_cast<uint64_t>(totals[i]) + static_cast<uint64_t>(values[i]));
      cells[i] = std::to_string(values[i]);
    }
    // The day number times 86400 is the second at which that day begins in UTC.
    text += table_line(core::civil::day_of(day * 86400), cells) + "\n";
  }
  std::array<std::string, 5> cells;
  for (std::size_t i = 0; i < 5; ++i) cells[i] = std::to_string(totals[i]);
  text += "\n" + table_line("TOTAL", cells) + "\n\n";
  text +=
      "Flow only. Mailbox count and storage bytes are point-in-time values and\n"
      "are not accumulated here. No price is applied: this is evidence, not an\n"
      "invoice.\n";
  write_line(out, text);
  return 0;
}

int program(const Options& o) {
  return start([&] {
    tolvin::store::BlobStore blob = tolvin::store::BlobStore::connect(tolvin::store::BlobConfig::from_env());
    auto db = open_db(stderr);
    if (!db) return 1;
    std::optional<std::string> tenant;
    if (o.tenant) {
      tenant = o.tenant;
    } else {
      // The lookup's handle is let go before the meters are read.
      auto lookup = open_db(stderr);
      if (!lookup) return 1;
      const tolvin::admin::ProvisionRegistry registry(*lookup);
      tenant = settle_tenant(o, &registry, stderr);
    }
    // settle_tenant has already written the reason, so no further line is needed.
    if (!tenant) return 1;
    const tolvin::store::Store store(*db, std::move(blob));
    return run(store, *tenant, o.days, today(), stdout, stderr);
  });
}

}  // namespace report

}  // namespace tolvin::usage
