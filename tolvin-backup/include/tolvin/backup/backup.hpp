#pragma once
// tolvin-backup: point-in-time restores of one account or tenant into an
// isolated scratch cluster, the nightly proof that restores work, the copy of
// a restored account beside the live one, and the blob garbage sweep.
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/core/settings.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backup {

namespace fdb = tolvin::fdb;
namespace store = tolvin::store;

// ---- a run's settings, as the program's command line gives them; an
// option not given is empty, and each subcommand takes its defaults and the
// environment's settings where it reads them
struct Settings {
  std::string subcommand;  // verify, restore, side-by-side, gc-sweep, orphan-scan or ranges
  std::optional<std::string> cell_cluster_file, scratch_cluster_file;
  // verify, restore
  std::optional<std::string> backup_url, target_timestamp;
  std::optional<uint64_t> target_version, max_messages;
  // verify, restore, side-by-side, ranges
  std::optional<std::string> account, tenant;
  // verify, side-by-side; verify
  std::optional<std::string> blob_backup_dir, state_dir;
  // verify
  std::optional<uint64_t> sample, min_messages, seed;
  bool allow_past_horizon = false;
  // verify, gc-sweep; side-by-side
  std::optional<std::string> metrics_out, prefix;
  // side-by-side, gc-sweep; gc-sweep; orphan-scan
  std::optional<uint64_t> limit, now, older_than;
  bool apply = false;  // orphan-scan
};

// The setting's value when set and not empty; else the default. A value that
// is not UTF-8 stops the program (it would point it at other data).
std::string env_or(const tolvin::core::settings::Text& setting, std::string_view def);
uint64_t now_secs();
// A metrics file: bytes to path + ".tmp" (mode 0644, for the collector), then
// renamed onto path.
void write_atomic(const std::string& path, std::string_view bytes);

std::string cell_cluster_file(const Settings& run);
std::string scratch_cluster_file(const Settings& run);

// ---- key ranges, [begin, end)
struct KeyRange {
  std::string begin, end;
  bool operator==(const KeyRange&) const = default;
  auto operator<=>(const KeyRange&) const = default;
};
KeyRange tenant_range(std::string_view tenant);
KeyRange account_range(std::string_view tenant, std::string_view account);
KeyRange blob_data_range(const store::Hash32& sha);
KeyRange blob_data_all_range();

// A key as the restore tool's -k option reads it: letters, digits and
// "+-./@_" as they are, every other byte as \xNN.
std::string escape_key(std::string_view key);
// The coordinator entries of a cluster file (an embedded cell's file gives
// the one entry "embedded:" + its canonical directory).
std::vector<std::string> coordinators(const std::string& cluster_file);

// ---- the restore target
struct RestoreTarget {
  std::optional<uint64_t> target_version;
  std::string backup_url;
  std::string scratch;  // destination cluster file
  std::string cell;     // source cluster file, only ever read
  std::optional<std::string> target_timestamp;

  // Reads the options and refuses a target that is, or may be, the live cell,
  // or that does not carry the scratch marker.
  static RestoreTarget from_args(const Settings& run);
  // Runs the restore tool for the ranges into the scratch cluster and waits;
  // the wall time it ran.
  std::chrono::nanoseconds restore(std::string_view tag, const std::vector<KeyRange>& ranges) const;
  // The restore point as the announcement names it.
  std::string point() const;
};

// The restore tool: the first "fdbrestore" on the search path, refused when
// it or its directory may be changed by another user.
std::string find_restore_tool();

// Clears the range in one retried transaction.
void wipe(fdb::Database& db, const KeyRange& range);
// The rows of the range, read reply after reply to its end.
uint64_t count_keys(fdb::Database& db, const KeyRange& range);
std::optional<std::string> get_raw(fdb::Database& db, std::string_view key);

// A restored body: the scratch cluster's inline row, else the blob mirror's
// file; nullopt when neither has it.
struct RestoredBody {
  std::optional<std::string> bytes;
  std::string source;  // "inline" or "blob-mirror"
};
RestoredBody restored_body(fdb::Database& scratch, const std::string& mirror_dir, const store::Hash32& sha);

// (tenant, account) from the account and tenant settings, through the
// registry of the cell when no tenant is given.
std::pair<std::string, std::string> resolve_coords(const Settings& run, const std::string& cell_cluster_file);

// A store over the scratch cluster whose object store reaches nothing.
store::BlobStore unreachable_blob_store();

// ---- restore verification
struct VerifyTotals {
  uint64_t accounts = 0, mailboxes = 0, messages = 0, bytes = 0, inline_bodies = 0, blob_mirror_bodies = 0;
  double restore_seconds = 0;
  uint64_t restored_keys = 0;
};

struct Finding {
  std::string tenant, account, mailbox;
  uint64_t uid = 0;
  std::string kind, detail;
  std::string json() const;
};

// A text as a JSON string.
std::string q(std::string_view text);
// The last-success time of an earlier verification metrics file; 0 without one.
uint64_t previous_success(const std::string& path);

struct VerifyAccount {
  const store::Store& live;
  const store::Store& scratch;
  fdb::Database& scratch_db;
  const RestoreTarget& target;
  VerifyTotals& totals;
  std::vector<Finding>& findings;
  const std::string& mirror_dir;
};
void verify_account(VerifyAccount& ctx, const std::string& tenant, const std::string& account,
                    uint64_t max_messages, bool already_restored);

// ---- the subcommands; each returns the exit status
int cmd_verify(const Settings& run, const std::string& scratch, const std::string& cell, const store::Store& live);
int cmd_restore(const Settings& run, const std::string& scratch, const std::string& cell);
int cmd_gc_sweep(const Settings& run, const store::Store& live);
// Lists the objects of the live object store that nothing in the cell names,
// written at least --older-than seconds ago; with --apply deletes them.
int cmd_orphan_scan(const Settings& run, const store::Store& live);
int cmd_ranges(const Settings& run, const std::string& cell);
int cmd_side_by_side(const Settings& run, const std::string& scratch, const std::string& cell, const store::Store& live);

// The live cell's store: the object store of the environment, the database of
// the cluster file, the inline limit of TOLVIN_BLOB_INLINE_MAX.
std::unique_ptr<store::Store> open_cell_store(const std::string& cell_cluster_file);

// The side-by-side copy's append token of one restored message.
std::string side_by_side_token(std::string_view prefix, std::string_view mailbox, uint64_t uid);

}  // namespace tolvin::backup
