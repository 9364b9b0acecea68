#pragma once
// What a run is doing, as log events for the operator who watches it: a line
// when an account starts (its folders and messages, once planned) and one
// when it ends (its counts and verdict); while it works, a line at most every
// 10 seconds and one at each folder's end with the messages and bytes done of
// the planned total, the rate and an estimate of the time left for the
// account and for the run. The estimates use only the planned counts and the
// pace so far.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/migrate/report.hpp"

namespace tolvin::migrate {

enum class Phase { Copy, Verify };

class RunProgress;

// One account's share of the run's progress, fed by that account's task.
class AccountProgress {
 public:
  // The folders are planned, each with the messages it holds (nullopt where
  // it could not be counted); logs the account's start.
  void planned(const std::vector<std::pair<std::string, std::optional<uint64_t>>>& folders);
  // A pass over a folder starts (or starts again after a retry, which undoes
  // what the failed attempt counted); messages is what it holds now.
  void folder_started(Phase phase, const std::string& folder, uint64_t messages);
  // Messages of the current folder done: copied, found already present, left
  // out, or checked; with their bytes.
  void advance(uint64_t messages, uint64_t bytes = 0);
  // The current folder's pass is through: one progress line.
  void folder_done();
  // The account is through (or stopped) with this report and verdict.
  void finished(const AccountReport& report, std::string_view verdict);

 private:
  friend class RunProgress;
  AccountProgress(RunProgress& run, std::string account) : run_(run), account_(std::move(account)) {}
  void emit(std::string_view message);  // under the run's lock
  uint64_t work() const;                // the planned work: messages x passes
  uint64_t done() const { return copy_done_ + verify_done_; }

  RunProgress& run_;
  std::string account_;
  bool planned_ = false, finished_ = false;
  std::map<std::string, uint64_t> counts_;  // planned messages per folder
  uint64_t total_ = 0;                      // their sum
  Phase phase_ = Phase::Copy;
  std::string folder_;
  uint64_t folder_done_ = 0;
  uint64_t copy_done_ = 0, verify_done_ = 0, phase_bytes_ = 0;
  std::chrono::steady_clock::time_point started_{}, phase_started_{}, last_line_{};
};

class RunProgress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kEvery{10};

  // A run over `accounts` accounts that copies and/or verifies each; a dry
  // run's copy only scans.
  RunProgress(size_t accounts, bool copy, bool verify, bool dry_run = false,
              Clock clock = std::chrono::steady_clock::now);
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;

  // The progress of the account at this place of the list, named by its
  // destination address.
  AccountProgress& account(size_t index, const std::string& dest);

 private:
  friend class AccountProgress;
  std::mutex mu_;
  Clock clock_;
  bool copy_, verify_, dry_run_;
  std::chrono::steady_clock::time_point started_;
  std::vector<std::unique_ptr<AccountProgress>> accounts_;
};

namespace progress {
// "45s", "12m05s", "3h07m"; "?" when unknown.
std::string duration_text(std::optional<std::chrono::seconds> d);
// "812B", "52.4MB", "1.20GB" (powers of 1000).
std::string bytes_text(uint64_t bytes);
// The time left for `left` units of work at `done` units in `elapsed`;
// nullopt while nothing is done.
std::optional<std::chrono::seconds> eta(uint64_t done, uint64_t left, std::chrono::steady_clock::duration elapsed);
}  // namespace progress

}  // namespace tolvin::migrate
