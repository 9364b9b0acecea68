#pragma once
// tolvin-tenant-move's driver: unsafe combinations of its options refused
// before any cell is touched, both cells opened, one phase run, and its
// outcome turned into output and an exit status.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/settings.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/tenantmove/endpoints.hpp"

namespace tolvin::tenantmove {

// Longest write-pause, the budget's ceiling, in seconds.
inline constexpr uint64_t kMaxBudgetSecs = 300;
inline constexpr uint32_t kDefaultRounds = 3;

// A move's settings, as the program's command line gives them.
struct Options {
  std::string phase;  // survey, sync, cutover, verify or abort
  std::string tenant;
  std::string src;  // cluster files
  std::string dst;
  std::string src_cell;
  std::string dst_cell;
  uint32_t rounds = kDefaultRounds;
  uint64_t budget_secs = kMaxBudgetSecs;
  bool yes = false;
};

// The checks made before anything is opened, in order: the exit status
// after a refusal went to standard error, or nothing.
std::optional<int> refusal(const Options& options);

// One side's object store: the shared settings (region and credentials from
// TOLVIN_S3_*), with the endpoint and bucket the side's own variables name.
// Refused (MoveError) when the side's endpoint is not set, or its bucket for
// an S3 endpoint: a move never falls back to a store both cells would share.
store::BlobConfig side_config(const core::settings::Text& endpoint_var, const core::settings::Text& bucket_var);
// Whether two settings name one store: the same directory of a file store, or
// the same S3 endpoint (scheme, host and port compared without case) and bucket.
bool same_store(const store::BlobConfig& a, const store::BlobConfig& b);

// Opens both cells and both object stores; MoveError on the first failure.
Endpoints open(const std::string& src_path, const std::string& dst_path, const std::string& src_cell,
               const std::string& dst_cell);

// Runs the phase; the exit status, or MoveError.
int run(const Options& options);

// The whole program after the log subscriber and the command line, read
// into `options`: the status it exits with.
int program(const Options& options);

}  // namespace tolvin::tenantmove
