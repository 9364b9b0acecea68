/*
 * Presents the counters of a finished sweep in two ways: as text on standard output for an
 * operator and as gauges in a file for Prometheus. Neither path touches the store or changes the
 * report; both work from the values passed in. The text is gathered in one string and written with
 * a single call, while the gauges are collected in one object before being written to the path.
 */
#include "tolvin/links/sweep_report.hpp"

#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "tolvin/core/prometheus.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::links::sweep {
namespace {

constexpr std::string_view kDash = "\xE2\x80\x94";

}  // namespace

void print_report(const SweepReport& r, const SweepConfig& c, uint64_t gc_grace) {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  line(fmt::format("scanned  {} link records ({} live, {} within the {}h reclaim grace)", r.scanned, r.live,
                   r.in_grace, c.grace_secs / 3600));
  line(fmt::format("reclaim  {} released ({} bytes of link content), {} blobs dropped to zero, {} still shared",
                   r.reclaimed, r.bytes_reclaimed, r.blobs_freed, r.blobs_shared));
  if (r.already_reclaimed > 0)
    line(fmt::format("         {} already reclaimed (nothing released {} this is the idempotence path)",
                     r.already_reclaimed, kDash));
  line(fmt::format("retire   {} records past the {}-day retention", r.deleted, c.retention_secs / 86400));
  if (r.undecodable > 0 || r.vanished > 0 || r.errors > 0)
    line(fmt::format("other    {} undecodable (left in place), {} vanished mid-pass, {} errors", r.undecodable,
                     r.vanished, r.errors));
  if (r.blobs_freed > 0) {
    if (gc_grace > 0)
      line(fmt::format("objects  {} blob GC tombstones written; `tolvin-backup gc-sweep` deletes the objects after "
                       "TOLVIN_BLOB_GC_GRACE_SECS={}",
                       r.blobs_freed, gc_grace));
    else
      line("objects  deleted immediately (TOLVIN_BLOB_GC_GRACE_SECS is unset or 0)");
  }
  // An incomplete pass prints the command that continues it. The cursor is a raw key with zero
  // bytes in it, hence the hex, and --apply is repeated only if this run had it, so the
  // continuation stays in the same mode.
  if (!r.complete) {
    line("");
    line(fmt::format("PARTIAL {} the {}-record limit was reached. Continue with:", kDash, c.limit));
    line(fmt::format("  tolvin-link-sweep{} --resume-from {}", !c.dry_run ? " --apply" : "",
                     r.cursor ? core::hex(*r.cursor) : std::string()));
  }
  if (c.dry_run) {
    line("");
    line(fmt::format("DRY RUN {} nothing was changed. Re-run with --apply.", kDash));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

// The time arrives in milliseconds and is exported in whole seconds: 1'700'000'500 becomes
// 1'700'000.
void write_metrics(const std::string& path, const SweepReport& r, int64_t now, bool apply) {
  core::Gauges g;
  g.add("tolvin_link_sweep_last_run_timestamp_seconds", "When the link sweep last ran.", now / 1000);
  g.add("tolvin_link_sweep_applied", "Whether the last run was allowed to change anything.", apply ? 1 : 0);
  g.add("tolvin_link_sweep_scanned", "Link records examined in the last pass.", r.scanned);
  g.add("tolvin_link_sweep_reclaimed", "Blob references released in the last pass.", r.reclaimed);
  g.add("tolvin_link_sweep_bytes_reclaimed", "Bytes of link content whose reference was released.",
        r.bytes_reclaimed);
  g.add("tolvin_link_sweep_blobs_freed", "Releases that were the last reference to a blob.", r.blobs_freed);
  g.add("tolvin_link_sweep_blobs_shared", "Releases where the blob is still referenced elsewhere.", r.blobs_shared);
  g.add("tolvin_link_sweep_deleted", "Records removed at the retention horizon.", r.deleted);
  // A flag, not a count: 1 says that the pass stopped before the end, not how many records remain.
  g.add("tolvin_link_sweep_backlog", "Records still pending because the pass hit its limit.", r.complete ? 0 : 1);
  g.add("tolvin_link_sweep_errors", "Records the pass could not settle. ALERT ON ANY NON-ZERO VALUE.", r.errors);
  g.write(path);
}

}  // namespace tolvin::links::sweep
