/*
 * Tracks how far each account of a migration has come and logs it, with estimates for the account
 * and the whole run. RunProgress owns one AccountProgress per account, and all of them share its
 * mutex and clock. An account normally goes through planned, then folder_started, advance and
 * folder_done for each folder and pass, then finished. Lines come from emit, which reads every
 * account of the run and therefore needs the mutex held.
 */
#include "tolvin/migrate/progress.hpp"

#include <fmt/format.h>

#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"

namespace tolvin::migrate {
namespace {

constexpr const char* kTarget = "tolvin_migrate::progress";

using std::chrono::duration_cast;
using std::chrono::seconds;

double secs(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Stops at zero, since counts may shrink or overrun the plan and an unsigned difference would wrap
// to a huge number.
uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

namespace progress {

// 59 gives "59s", 125 gives "2m05s" and 3725 gives "1h02m", with the seconds dropped. An unknown
// duration is "?" and a negative one counts as zero.
std::string duration_text(std::optional<seconds> d) {
  if (!d) return "?";
  const int64_t s = d->count() < 0 ? 0 : d->count();
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{:02}s", s / 60, s % 60);
  return fmt::format("{}h{:02}m", s / 3600, s / 60 % 60);
}

std::string bytes_text(uint64_t bytes) {
  if (bytes < 1000) return fmt::format("{}B", bytes);
  const double b = static_cast<double>(bytes);
  // The limits lie where rounding would reach 1000: 999949 prints as "999.9kB", while 999950 would
  // be "1000.0kB" and so moves on to "1.0MB".
  if (bytes < 999950) return fmt::format("{:.1f}kB", b / 1e3);
  if (bytes < 999950000) return fmt::format("{:.1f}MB", b / 1e6);
  return fmt::format("{:.2f}GB", b / 1e9);
}

// Assumes the average pace so far holds: 200 done in 50 s with 100 left gives 25 s. Nothing left
// is zero even before any work is done; without progress or elapsed time there is no estimate.
std::optional<seconds> eta(uint64_t done, uint64_t left, std::chrono::steady_clock::duration elapsed) {
  if (left == 0) return seconds(0);
  if (done == 0 || elapsed.count() <= 0) return std::nullopt;
  const double s = static_cast<double>(left) * secs(elapsed) / static_cast<double>(done);
  // Capped before the conversion, as a double too large for int64_t would be undefined behaviour.
  // Adding 0.5 rounds to the nearest second.
  return seconds(static_cast<int64_t>(std::min(s, 1e9) + 0.5));
}

}  // namespace progress

// started_ is read through clock_, so the class has to declare clock_ before it: members are
// initialised in declaration order, not in the order written here.
RunProgress::RunProgress(size_t accounts, bool copy, bool verify, bool dry_run, Clock clock)
    : clock_(std::move(clock)), copy_(copy), verify_(verify), dry_run_(dry_run), started_(clock_()),
      accounts_(accounts) {}

// Creates the entry on first use; later calls return the same one and ignore dest. An index
// outside the accounts throws.
AccountProgress& RunProgress::account(size_t index, const std::string& dest) {
  std::lock_guard lock(mu_);
  auto& slot = accounts_.at(index);
  if (!slot) slot.reset(new AccountProgress(*this, dest));
  return *slot;
}

// Each message counts once per pass: 100 messages with copy and verify are 200 units. A finished
// account counts just what it did, so one that ended early leaves nothing to wait for in the run's
// estimate. Takes no lock; emit calls it with the mutex held.
uint64_t AccountProgress::work() const {
  if (finished_) return done();
  return total_ * ((run_.copy_ ? 1 : 0) + (run_.verify_ ? 1 : 0));
}

void AccountProgress::planned(const std::vector<std::pair<std::string, std::optional<uint64_t>>>& folders) {
  std::lock_guard lock(run_.mu_);
  const auto now = run_.clock_();
  // A second plan replaces the counts but keeps the original start time.
  if (!planned_) started_ = now;
  planned_ = true;
  counts_.clear();
  total_ = 0;
  uint64_t uncounted = 0;
  for (const auto& [name, count] : folders) {
    // An unknown count is taken as 0 for now; folder_started puts in the real number.
    counts_[name] = count.value_or(0);
    total_ += count.value_or(0);
    if (!count) ++uncounted;
  }
  const char* passes = run_.copy_ && run_.verify_ ? "copy+verify"
                       : run_.copy_             ? (run_.dry_run_ ? "scan" : "copy")
                                                : "verify";
  log::Fields fields{log::field("account", logsafe::Addr(account_)), log::field("folders", folders.size()),
                     log::field("messages", total_), log::field("passes", passes)};
  if (uncounted != 0) fields.push_back(log::field("uncounted_folders", uncounted));
  log::info(kTarget, "account started", std::move(fields));
}

void AccountProgress::folder_started(Phase phase, const std::string& folder, uint64_t messages) {
  std::lock_guard lock(run_.mu_);
  const auto now = run_.clock_();
  if (!planned_) {
    planned_ = true;
    started_ = now;
  }
  // A zero time point means no pass has begun yet. Rate and bytes are measured per pass, so both
  // start afresh here.
  if (phase != phase_ || phase_started_ == std::chrono::steady_clock::time_point{}) {
    phase_ = phase;
    phase_started_ = now;
    phase_bytes_ = 0;
  }
  // A retried folder counts again from its start.
  uint64_t& done = phase_ == Phase::Copy ? copy_done_ : verify_done_;
  // With 140 done, 40 of them from this folder's broken-off attempt, the count goes back to 100.
  // folder_done clears folder_, so a completed folder is not taken back.
  if (folder == folder_) done = minus(done, folder_done_);
  folder_ = folder;
  folder_done_ = 0;
  // What the folder holds now replaces what was planned for it.
  uint64_t& planned = counts_[folder];
  // A folder planned at 50 that now holds 60 moves a total of 300 to 310. One missing from the
  // plan starts at 0 and is simply added.
  total_ = minus(total_, planned) + messages;
  planned = messages;
  // Otherwise the first advance would find the last line infinitely old, in effect, and log at
  // once instead of after kEvery.
  if (last_line_ == std::chrono::steady_clock::time_point{}) last_line_ = now;
}

void AccountProgress::advance(uint64_t messages, uint64_t bytes) {
  std::lock_guard lock(run_.mu_);
  (phase_ == Phase::Copy ? copy_done_ : verify_done_) += messages;
  folder_done_ += messages;
  phase_bytes_ += bytes;
  if (run_.clock_() - last_line_ >= RunProgress::kEvery)
    emit(phase_ == Phase::Verify ? "verifying" : run_.dry_run_ ? "scanning" : "copying");
}

void AccountProgress::folder_done() {
  std::lock_guard lock(run_.mu_);
  // Logged whatever the time since the last line, and before the reset, because emit prints
  // folder_.
  emit(phase_ == Phase::Verify ? "folder verified" : run_.dry_run_ ? "folder scanned" : "folder copied");
  folder_done_ = 0;
  folder_.clear();
}

void AccountProgress::emit(std::string_view message) {
  const auto now = run_.clock_();
  last_line_ = now;
  const uint64_t phase_done = phase_ == Phase::Copy ? copy_done_ : verify_done_;
  const double elapsed = secs(now - phase_started_);
  const double rate = elapsed > 0 ? static_cast<double>(phase_done) / elapsed : 0;

  // The run: the accounts not planned yet are taken to be as large as the
  // average of those that are.
  uint64_t run_done = 0, run_work = 0, known = 0, unknown = 0;
  for (const auto& a : run_.accounts_) {
    // An account that finished without ever being planned counts as known, with its work equal to
    // what it did.
    if (!a || (!a->planned_ && !a->finished_)) {
      ++unknown;
      if (a) run_done += a->done();
      continue;
    }
    ++known;
    run_done += a->done();
    run_work += a->work();
  }
  std::optional<seconds> run_eta;
  if (known != 0) {
    // Two known accounts with 300 and 100 units average 200, so one unknown account adds 200. With
    // none known there is no average, and the estimate stays "?".
    run_work += unknown * (run_work / known);
    run_eta = progress::eta(run_done, minus(run_work, run_done), now - run_.started_);
  }
  log::info(kTarget, message,
            {log::field("account", logsafe::Addr(account_)), log::field("folder", folder_),
             log::field("messages", fmt::format("{}/{}", phase_done, total_)),
             log::field("bytes", progress::bytes_text(phase_bytes_)), log::field("rate", fmt::format("{:.1f}msg/s", rate)),
             log::field("eta_account", progress::duration_text(progress::eta(done(), minus(work(), done()), now - started_))),
             log::field("eta_run", progress::duration_text(run_eta))});
}

void AccountProgress::finished(const AccountReport& report, std::string_view verdict) {
  std::lock_guard lock(run_.mu_);
  const auto now = run_.clock_();
  // An account that failed before planning has no start time, so its duration is given as zero.
  const auto took = planned_ ? duration_cast<seconds>(now - started_) : seconds(0);
  finished_ = true;
  log::Fields fields{log::field("account", logsafe::Addr(account_)),
                     log::field("folders", report.folders.size()),
                     log::field("source", report.source_messages),
                     log::field("migrated", report.migrated),
                     log::field("existing", report.skipped_existing),
                     log::field("verified", report.verified),
                     log::field("discrepancies", report.discrepancies + (report.error.empty() ? 0 : 1)),
                     log::field("verdict", verdict),
                     log::field("took", progress::duration_text(took))};
  if (!report.error.empty()) fields.push_back(log::field("error", report.error));
  log::event(verdict == "fail" ? log::Level::Warn : log::Level::Info, kTarget, "account done", std::move(fields));
}

}  // namespace tolvin::migrate
