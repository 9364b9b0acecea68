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
#include "tolvin/core/runtime.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/links/sweep.hpp"
#include "tolvin/links/sweep_report.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
namespace sweep = links::sweep;

// Runs a single sweep pass over link records and reports what it did. main turns the options into
// a SweepConfig, converting hours and days to seconds and --apply into its opposite, dry_run. body
// reads the storage settings, opens the stores, calls sweep::sweep once, and then feeds the one
// resulting report to the printed summary, the metrics file and the exit status. Settings must be
// read before the stores are opened, and the FoundationDB network must exist before body runs.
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
  // Builds the message callback for one option. The inner lambda owns a copy of the name, so it
  // does not depend on the view it was made from.
  auto non_negative = [](std::string_view name) {
    return [name = std::string(name)](std::string_view) { return name + " must be a non-negative whole number"; };
  };
  line.flag("--apply");
  line.flag("--quiet");
  // The range starts at 0, so 0 is accepted for all four options. Refusing negatives here is also
  // what lets main cast limit and page to uint64_t without changing their value.
  for (const char* name : {"--grace-hours", "--retention-days", "--limit", "--page"})
    line.signed_number(name, 0, std::numeric_limits<int64_t>::max())
        .says(non_negative(name))
        .says_when_missing(std::string(name) + " must be a non-negative whole number");
  line.text("--resume-from");
  line.path("--metrics-out");
  return line;
}

// The parsed command line. These initialisers are the working defaults, since parse falls back to
// them; the bracketed numbers in kUsage repeat them and must be changed along with them.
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
    // The cursor is typed as hex but kept as raw bytes: "0a1b" becomes the two bytes 0x0a and
    // 0x1b. An empty cursor is refused rather than treated as a start from the beginning.
    auto bytes = core::unhex(*hex);
    if (!bytes || bytes->empty()) args.refuse("--resume-from must be the hex cursor printed by a previous pass");
    o.resume_from = std::move(*bytes);
  }
  o.metrics_out = args.text("--metrics-out");
  return o;
}

// Multiplies, and on overflow returns the largest int64_t. That is the right end because main
// passes only non-negative values: 24 hours give 86400 seconds, while 2562047788015216 hours times
// 3600 no longer fits and saturates, so a huge wait stays huge instead of wrapping to a negative
// one.
int64_t times(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// Flushes stdout first, so that report text still in the buffer comes out ahead of the error when
// both go to the same place.
void err_line(const std::string& text) {
  std::fflush(stdout);
  const std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

int body(const Options& o, const sweep::SweepConfig& config) {
  // An unusable grace stops the run here, before anything is opened: its
  // fallback of 0 would delete every freed object at once.
  const uint64_t gc_grace = core::settings::number(core::settings::kBlobGcGraceSecs);
  // Also read before anything is opened, and handed to the Store below.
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
  // Both settings must be in place before the sweep, which works through this Store.
  st.blob_gc_grace_secs = gc_grace;
  st.with_inline_max(inline_max);
  // Taken once, so the sweep and the metrics file share the same moment.
  const int64_t now = links::now_ms();

  sweep::SweepReport report;
  try {
    report = sweep::sweep(st, config, now);
  } catch (const links::LinkError& e) {
    err_line(std::string("sweep failed: ") + core::escape_controls(e.what()));
    return 1;
  }
  if (!o.quiet) sweep::print_report(report, config, gc_grace);
  if (o.metrics_out) {
    try {
      sweep::write_metrics(*o.metrics_out, report, now, o.apply);
    } catch (const core::FileError& e) {
      err_line(fmt::format("could not write {}: {}", core::escape_controls(*o.metrics_out), e.reason()));
    }
  }
  // Errors counted within a completed pass give status 1, after the report and metrics have gone
  // out.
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
    // Lives outside the inner block so that on success the runtime, then the network, is shut down
    // before the status is returned.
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
