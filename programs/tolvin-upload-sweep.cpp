// tolvin-upload-sweep: reclaims staged uploads nobody needs any more, in a
// bounded pass over the due index, and can write the counts as a Prometheus
// textfile. Dry run unless --apply.
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/core/args.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/lines.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/prometheus.hpp"
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/programs/lines.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

namespace {

using namespace tolvin;
using store::upload::SweepReport;
using tolvin::core::lines::err;
using tolvin::core::lines::out;
using tolvin::core::lines::safe;

// Runs one bounded pass over the staged uploads and reports what it did or would do. main turns
// the arguments into Settings before anything is opened; pass then reads the blob settings,
// connects blob storage and the database, and makes a single call to sweep_uploads. The
// SweepReport that comes back feeds the printed report, the optional metrics file and the exit
// status. A pass cut short by its limit leaves a cursor in the report, which is printed in hex and
// decoded again by read_settings when the next run is given it.
constexpr const char* kUsage =
    "usage:\n"
    "  tolvin-upload-sweep [--apply] [options]\n"
    "\n"
    "  --apply                    actually reclaim. WITHOUT IT NOTHING IS CHANGED.\n"
    "  --unreferenced-hours N     reclaim an upload no Email ever used, this long\n"
    "                             after it was staged                        [24]\n"
    "  --referenced-days N        reclaim an upload an Email WAS built from, this\n"
    "                             long after the last such Email             [30]\n"
    "  --retention-days N         keep the reclaimed record this long        [7]\n"
    "  --limit N                  records examined in one pass               [50000]\n"
    "  --page N                   index rows read per transaction            [500]\n"
    "  --resume-from HEX          continue a previous pass from its cursor\n"
    "  --metrics-out PATH         write a Prometheus textfile\n"
    "  --quiet                    report only\n"
    "\n"
    "Reclaiming releases ONE blob reference through the same primitive Store::purge\n"
    "uses, in the same transaction as the record stamp. A blob shared with a message\n"
    "in a mailbox keeps its remaining references and its bytes. A blob left with\n"
    "none is deleted at once while TOLVIN_BLOB_GC_GRACE_SECS is unset or 0; with a\n"
    "grace it gets a GC tombstone, and `tolvin-backup gc-sweep` deletes the object.\n";

// An em dash as its UTF-8 bytes with a space on both sides, so the output does not depend on the
// encoding of the source.
const std::string kDash = " \xE2\x80\x94 ";
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

core::CommandLine command_line() {
  core::CommandLine line(kUsage);
  // An empty problem gives the bare usage text; otherwise the program name, the problem and a
  // blank line go before it.
  line.refusal = [](std::string_view problem) {
    return (problem.empty() ? "" : "tolvin-upload-sweep: " + std::string(problem) + "\n\n") + kUsage;
  };
  line.flag("--apply");
  line.flag("--quiet");
  // These five share one range and one message. The lambda holds its own std::string copy of the
  // name, because it runs later, during parsing.
  for (const char* name : {"--unreferenced-hours", "--referenced-days", "--retention-days", "--limit", "--page"})
    line.signed_number(name, 0, kMax).says([name = std::string(name)](std::string_view) {
      return name + " must be a non-negative whole number";
    });
  line.text("--resume-from");
  line.path("--metrics-out");
  return line;
}

// Multiplies without signed overflow, which would be undefined: 24 hours times 3600 is 86400, and
// a count above kMax / unit becomes kMax, in effect an endless horizon. It expects n to be
// non-negative, which the option range ensures, and unit to be positive.
int64_t times(int64_t n, int64_t unit) { return n > kMax / unit ? kMax : n * unit; }

// What one run needs, filled once by read_settings and passed on as const, so the sweep, the
// report and the metrics agree on the mode and the horizons.
struct Settings {
  // Handed to sweep_uploads as it is, with the horizons already in seconds and the dry-run switch
  // inside.
  store::upload::PassOptions pass;
  int64_t limit_named = 0;  // as the option named it, for the report
  bool apply = false, quiet = false;
  // Unset when --metrics-out was not given; pass then writes no file.
  std::optional<std::string> metrics;
};

Settings read_settings(const core::Options& args) {
  Settings s;
  s.apply = args.flag("--apply");
  s.quiet = args.flag("--quiet");
  // The options speak in hours or days and the sweep in seconds. The defaults come to 86400,
  // 2592000 and 604800 seconds for these three lines.
  s.pass.sweep.unreferenced_secs = times(args.signed_number("--unreferenced-hours").value_or(24), 3600);
  s.pass.sweep.referenced_secs = times(args.signed_number("--referenced-days").value_or(30), 86400);
  s.pass.sweep.retention_secs = times(args.signed_number("--retention-days").value_or(7), 86400);
  s.limit_named = args.signed_number("--limit").value_or(50000);
  s.pass.limit = s.limit_named;
  s.pass.page = args.signed_number("--page").value_or(500);
  // The sweep learns the mode from this field alone, so leaving out --apply is what makes the run
  // dry.
  s.pass.sweep.dry_run = !s.apply;
  if (auto r = args.text("--resume-from")) {
    auto bytes = core::unhex(*r);
    // An empty value is refused as well as bad hex, so it cannot pass for a cursor. The
    // dereference of bytes below relies on refuse() not returning.
    if (r->empty() || !bytes) args.refuse("--resume-from must be the hex cursor printed by a previous pass");
    s.pass.resume = std::move(*bytes);
  }
  s.metrics = args.text("--metrics-out");
  return s;
}

// Prints the counts of one pass. The scanned, reclaim and retire lines appear in every report, the
// others when their counts or the mode call for them. grace must be the value the store was given,
// since it decides which of the two object lines is true.
void print_report(const SweepReport& r, const Settings& s, uint64_t grace) {
  const auto n = [](uint64_t v) { return std::to_string(v); };
  // Divides the seconds back into the unit of the option: 86400 prints as 24h.
  out("scanned  " + n(r.scanned) + " upload records past the " +
      std::to_string(s.pass.sweep.unreferenced_secs / 3600) + "h staging horizon (" + n(r.not_due) +
      " not yet due)");
  out("reclaim  " + n(r.reclaimed) + " released (" + n(r.bytes_reclaimed) + " bytes staged), " + n(r.blobs_freed) +
      " blobs dropped to zero, " + n(r.blobs_shared) + " still shared");
  if (r.already_reclaimed > 0)
    out("         " + n(r.already_reclaimed) + " already reclaimed (nothing released" + kDash +
        "this is the idempotence path)");
  out("retire   " + n(r.retired) + " records past the " + std::to_string(s.pass.sweep.retention_secs / 86400) +
      "-day retention");
  if (r.undecodable > 0 || r.vanished > 0 || r.errors > 0)
    out("other    " + n(r.undecodable) + " undecodable (left in place), " + n(r.vanished) + " vanished mid-pass, " +
        n(r.errors) + " errors");
  // Freed blobs with a grace leave tombstones for a later sweep; with a grace of 0 the next test
  // matches instead. At most one of the two lines is printed.
  if (r.blobs_freed > 0 && grace > 0)
    out("objects  " + n(r.blobs_freed) +
        " blob GC tombstones written; `tolvin-backup gc-sweep` deletes the objects after TOLVIN_BLOB_GC_GRACE_SECS=" +
        n(grace));
  if (r.blobs_freed > 0 && grace == 0) out("objects  deleted immediately (TOLVIN_BLOB_GC_GRACE_SECS is unset or 0)");
  if (!r.complete) {
    out("");
    out("PARTIAL" + kDash + "the " + std::to_string(s.limit_named) + "-record limit was reached. Continue with:");
    // The command repeats --apply when this pass had it, so continuing a dry run stays a dry run.
    // The cursor is raw bytes, hence the hex.
    out(std::string("  tolvin-upload-sweep") + (s.apply ? " --apply" : "") + " --resume-from " +
        core::hex(r.cursor.value_or("")));
  }
  if (!s.apply) {
    out("");
    out("DRY RUN" + kDash + "nothing was changed. Re-run with --apply.");
  }
}

// Writes the figures of this pass alone; nothing is added to what an earlier run left at the path.
// Yes-or-no facts are stored as 1 or 0, and a negative start time as 0.
void write_metrics(const std::string& path, const SweepReport& r, int64_t started_ms, bool apply) {
  core::Gauges g;
  g.add("tolvin_upload_sweep_scanned", "Upload records examined in the last pass.", r.scanned);
  g.add("tolvin_upload_sweep_reclaimed", "Uploads whose blob reference was released.", r.reclaimed);
  g.add("tolvin_upload_sweep_bytes_reclaimed", "Staged bytes behind the reclaimed uploads.", r.bytes_reclaimed);
  g.add("tolvin_upload_sweep_blobs_freed", "Releases that dropped a blob to zero references.", r.blobs_freed);
  g.add("tolvin_upload_sweep_blobs_shared",
        "Releases where the blob is still referenced elsewhere; nothing was deleted.", r.blobs_shared);
  g.add("tolvin_upload_sweep_deleted", "Reclaimed records removed at retention.", r.retired);
  g.add("tolvin_upload_sweep_errors", "Records the pass could not act on. Alert on any non-zero value.", r.errors);
  g.add("tolvin_upload_sweep_complete", "1 when the pass walked the whole range.", r.complete ? 1 : 0);
  g.add("tolvin_upload_sweep_applied", "1 when the pass was a real run rather than a dry run.", apply ? 1 : 0);
  g.add("tolvin_upload_sweep_last_run_ms", "Wall clock of the last pass (unix ms).", started_ms < 0 ? 0 : started_ms);
  // A fresh temporary file, never one found at the name, then fsync and rename.
  g.write(path, true);
}

// Does the whole run and returns its exit status: 1 when the database cannot be opened, the sweep
// throws or the report counts errors, otherwise 0.
int pass(const Settings& s) {
  // An unusable grace stops the run here, before anything is opened: its
  // fallback of 0 would delete every freed object at once.
  const uint64_t grace = core::settings::number(core::settings::kBlobGcGraceSecs);
  const uint64_t inline_max = core::settings::number(core::settings::kBlobInlineMax);
  store::BlobStore blob = store::BlobStore::connect(store::BlobConfig::from_env());
  std::optional<fdb::Database> db;
  try {
    db = fdb::Database::open();
  } catch (const tolvin::Error& e) {
    err(std::string("cannot open FoundationDB: ") + safe(e.what()));
    return 1;
  }
  store::Store st(*db, std::move(blob));
  // Grace and inline limit are set before the sweep starts, because it releases blobs through this
  // store.
  st.blob_gc_grace_secs = grace;
  st.with_inline_max(inline_max);
  // One clock reading, taken before the sweep, serves both as its notion of now and as the run
  // time in the metrics.
  const int64_t now = static_cast<int64_t>(core::now_ms());

  SweepReport report;
  try {
    report = store::upload::sweep_uploads(st, s.pass, now);
  } catch (const store::StoreError& e) {
    err("sweep failed: " + safe(e.what()));
    return 1;
  }
  if (!s.quiet) print_report(report, s, grace);
  // The sweep is over by now, so a textfile that cannot be written is reported on its own and the
  // exit status still speaks for the sweep.
  if (s.metrics) {
    try {
      write_metrics(*s.metrics, report, now, s.apply);
    } catch (const core::FileError& e) {
      err("could not write " + safe(*s.metrics) + ": " + safe(e.reason()));
    }
  }
  return report.errors > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  return core::program_main([&] {
    // Parsing happens outside run_task, so a usage mistake ends the program before the runtime is
    // started.
    const Settings s = read_settings(command_line().parse(argc, argv));
    return tolvin::programs::lines::run_task([&](core::Runtime&) { return pass(s); });
  });
}
