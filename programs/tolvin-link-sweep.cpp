// tolvin-link-sweep: one pass of the link sweep over every download-link
// record of the cell, its report, and its metrics file.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tolvin/core/args.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/prometheus.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/links/sweep.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace sweep = links::sweep;

constexpr std::string_view kUsage =
    "usage:\n"
    "  tolvin-link-sweep [--apply] [options]\n"
    "\n"
    "  --apply                 actually reclaim. WITHOUT IT NOTHING IS CHANGED.\n"
    "  --grace-hours N         wait this long after a link expires or is revoked\n"
    "                          before releasing its bytes                    [24]\n"
    "  --retention-days N      keep the record (so a stale URL gets 410 rather\n"
    "                          than 404) this long after reclamation         [90]\n"
    "  --limit N               records examined in one pass                  [50000]\n"
    "  --page N                records read per transaction                  [500]\n"
    "  --resume-from HEX       continue a previous pass from its cursor\n"
    "  --metrics-out PATH      write a Prometheus textfile\n"
    "  --quiet                 print no report\n"
    "\n"
    "Reclaiming releases ONE blob reference through the same primitive Store::purge\n"
    "uses, in the same transaction as the record stamp. A blob shared with a message\n"
    "in a mailbox keeps its remaining references and its bytes. When a link held\n"
    "the last reference, the object is deleted at once if TOLVIN_BLOB_GC_GRACE_SECS\n"
    "is unset or 0, and otherwise by `tolvin-backup gc-sweep` after that grace.\n";

constexpr std::string_view kDash = "\xE2\x80\x94";

core::CommandLine command_line() {
  core::CommandLine line{std::string(kUsage)};
  line.refusal = [](std::string_view problem) { return fmt::format("tolvin-link-sweep: {}\n\n{}", problem, kUsage); };
  auto non_negative = [](std::string_view name) {
    return [name = std::string(name)](std::string_view) { return name + " must be a non-negative whole number"; };
  };
  line.flag("--apply");
  line.flag("--quiet");
  for (const char* name : {"--grace-hours", "--retention-days", "--limit", "--page"})
    line.signed_number(name, 0, std::numeric_limits<int64_t>::max())
        .says(non_negative(name))
        .says_when_missing(std::string(name) + " must be a non-negative whole number");
  line.text("--resume-from");
  line.path("--metrics-out");
  return line;
}

struct Options {
  bool apply = false;
  bool quiet = false;
  int64_t grace_hours = 24;
  int64_t retention_days = 90;
  int64_t limit = 50'000;
  int64_t page = 500;
  std::optional<std::string> resume_from;
  std::optional<std::string> metrics_out;
};

Options parse(const core::Options& args) {
  Options o;
  o.apply = args.flag("--apply");
  o.quiet = args.flag("--quiet");
  o.grace_hours = args.signed_number("--grace-hours").value_or(o.grace_hours);
  o.retention_days = args.signed_number("--retention-days").value_or(o.retention_days);
  o.limit = args.signed_number("--limit").value_or(o.limit);
  o.page = args.signed_number("--page").value_or(o.page);
  if (auto hex = args.text("--resume-from")) {
    auto bytes = core::unhex(*hex);
    if (!bytes || bytes->empty()) args.refuse("--resume-from must be the hex cursor printed by a previous pass");
    o.resume_from = std::move(*bytes);
  }
  o.metrics_out = args.text("--metrics-out");
  return o;
}

int64_t times(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

void print_report(const sweep::SweepReport& r, const sweep::SweepConfig& c, const Options& o, uint64_t gc_grace) {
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
  if (!r.complete) {
    line("");
    line(fmt::format("PARTIAL {} the {}-record limit was reached. Continue with:", kDash, o.limit));
    line(fmt::format("  tolvin-link-sweep{} --resume-from {}", o.apply ? " --apply" : "",
                     r.cursor ? core::hex(*r.cursor) : std::string()));
  }
  if (!o.apply) {
    line("");
    line(fmt::format("DRY RUN {} nothing was changed. Re-run with --apply.", kDash));
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void write_metrics(const std::string& path, const sweep::SweepReport& r, int64_t now, bool apply) {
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
  g.add("tolvin_link_sweep_backlog", "Records still pending because the pass hit its limit.", r.complete ? 0 : 1);
  g.add("tolvin_link_sweep_errors", "Records the pass could not settle. ALERT ON ANY NON-ZERO VALUE.", r.errors);
  g.write(path);
}

void err_line(const std::string& text) {
  std::fflush(stdout);
  const std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

int body(const Options& o, const sweep::SweepConfig& config) {
  // An unusable grace stops the run here, before anything is opened: its
  // fallback of 0 would delete every freed object at once.
  const uint64_t gc_grace = core::settings::number(core::settings::kBlobGcGraceSecs);
  const uint64_t inline_max = core::settings::number(core::settings::kBlobInlineMax);
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err_line(std::string("cannot open FoundationDB: ") + core::escape_controls(e.what()));
    return 1;
  }
  store::Store st(*db, std::move(blob));
  st.blob_gc_grace_secs = gc_grace;
  st.with_inline_max(inline_max);
  const int64_t now = links::now_ms();

  sweep::SweepReport report;
  try {
    report = sweep::sweep(st, config, now);
  } catch (const links::LinkError& e) {
    err_line(std::string("sweep failed: ") + core::escape_controls(e.what()));
    return 1;
  }
  if (!o.quiet) print_report(report, config, o, gc_grace);
  if (o.metrics_out) {
    try {
      write_metrics(*o.metrics_out, report, now, o.apply);
    } catch (const core::FileError& e) {
      err_line(fmt::format("could not write {}: {}", core::escape_controls(*o.metrics_out), e.reason()));
    }
  }
  return report.errors > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    const Options o = parse(command_line().parse(argc, argv));
    sweep::SweepConfig config;
    config.cursor = o.resume_from;
    config.grace_secs = times(o.grace_hours, 3600);
    config.retention_secs = times(o.retention_days, 86400);
    config.limit = static_cast<uint64_t>(o.limit);
    config.page = static_cast<uint64_t>(o.page);
    config.dry_run = !o.apply;
    int status = 0;
    {
      fdb::Network network;
      core::Runtime runtime;
      status = runtime.block_on([&] { return body(o, config); });
      // A failed run ends at once, without the orderly stop.
      if (status != 0) core::exit_now(status);
    }
    return status;
  });
}
