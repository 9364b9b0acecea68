#pragma once
// Staged uploads: the record the platform's service keeps per upload, and the
// reclamation of uploads that nobody used in time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/store/blob.hpp"
#include "tolvin/store/release.hpp"

namespace tolvin::store {

class Store;

// The value of Keyspace::upload. Written compactly with every member, in
// declaration order, absent times as null, then the members the reader does
// not know: the service may add some, and a reclamation rewrites the record.
struct UploadRecord {
  std::string tenant;
  std::string account;
  std::string id;
  std::string blob_sha_hex;
  uint64_t size = 0;
  std::string content_type;
  int64_t created_ms = 0;
  uint64_t refs = 0;
  std::optional<int64_t> referenced_ms;
  std::optional<int64_t> reclaimed_ms;
  json::UnknownMembers unknown;

  // The body's address from blob_sha_hex (64 hex digits, either case).
  std::optional<BlobId> sha() const;
  // nullopt for anything that is not a whole record.
  static std::optional<UploadRecord> decode(std::string_view bytes);
  std::string encode() const;

  bool operator==(const UploadRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("UploadRecord", required("tenant", &UploadRecord::tenant),
                  required("account", &UploadRecord::account), required("id", &UploadRecord::id),
                  required("blob_sha_hex", &UploadRecord::blob_sha_hex), required("size", &UploadRecord::size),
                  required("content_type", &UploadRecord::content_type),
                  required("created_ms", &UploadRecord::created_ms), required("refs", &UploadRecord::refs),
                  defaulted("referenced_ms", &UploadRecord::referenced_ms),
                  defaulted("reclaimed_ms", &UploadRecord::reclaimed_ms));
  }
  static constexpr auto json_unknown() { return &UploadRecord::unknown; }
};

namespace upload {

// a × 1000 and a + b, held at the signed 64-bit limits instead of wrapping.
int64_t secs_to_ms(int64_t secs);
int64_t add_ms(int64_t a, int64_t b);

struct SweepOptions {
  int64_t unreferenced_secs = 86'400;
  int64_t referenced_secs = 2'592'000;
  int64_t retention_secs = 604'800;
  bool dry_run = true;
};

// When the upload becomes due: from created_ms with the unreferenced
// threshold while no Email was built from it, else from referenced_ms (or
// created_ms) with the referenced threshold.
int64_t due_at_ms(const UploadRecord& record, const SweepOptions& options);
// When a reclaimed record may be deleted; nullopt while it is not reclaimed.
std::optional<int64_t> retention_end_ms(const UploadRecord& record, const SweepOptions& options);

// Real run: this call gave the upload's holdings back.
struct Reclaimed {
  BlobRelease release;
  uint64_t bytes = 0;
};
// Dry run: the upload is due; drops_last says whether its release would
// drop the body's last reference.
struct WouldReclaim {
  bool drops_last = false;
  uint64_t bytes = 0;
};
struct AlreadyReclaimed {};
// Reclaimed and past its retention; a real run deleted record and due row.
struct Retired {};
// No record that decodes under the key.
struct Gone {};
struct NotDue {};

using ReclaimOutcome = std::variant<Reclaimed, WouldReclaim, AlreadyReclaimed, Retired, Gone, NotDue>;

// Judges one upload met in the due index against `now_ms` (one instant per
// pass) and, in a real run, reclaims or retires it in one transaction. The
// due row is cleared by `due_key` exactly as the caller read it.
// Failure: StoreError Fdb.
ReclaimOutcome reclaim_one(const Store& store, std::string_view tenant, std::string_view account,
                           std::string_view id, std::string_view due_key, const SweepOptions& options,
                           int64_t now_ms);

// Gives back the holdings of every staged upload of an account that is being
// removed, due or not: for each record not yet reclaimed, one transaction
// releases its body reference, lowers the account's counters by its size and
// stamps it reclaimed at `now_ms`, as a due reclamation does. Records that do
// not decode stay, since nothing else knows what they hold; so do the due
// rows, which a later sweep finds without their record and clears. Returns
// the number reclaimed. Failure: StoreError Fdb.
uint64_t reclaim_all(const Store& store, std::string_view tenant, std::string_view account, int64_t now_ms);

// The keys of the due index from `cursor` to `end`, at most max(page, 1) of
// them, read in one snapshot transaction (values are not read).
std::vector<std::string> read_page(const Store& store, std::string_view cursor, std::string_view end, int64_t page);

// One bounded pass of the upload sweep over the due index.
struct PassOptions {
  SweepOptions sweep;
  std::optional<std::string> resume;  // where a stopped pass left off
  int64_t limit = 50000;              // records examined; below 1 counts as 1
  int64_t page = 500;                 // keys per read; below 1 counts as 1
};

struct SweepReport {
  std::optional<std::string> cursor;  // where the next pass continues; only when the limit stopped this one
  uint64_t scanned = 0, not_due = 0, reclaimed = 0, bytes_reclaimed = 0, blobs_freed = 0, blobs_shared = 0,
           already_reclaimed = 0, retired = 0, undecodable = 0, vanished = 0, errors = 0;
  bool complete = false;
};

// Walks the entries due by the staging horizon (now minus the unreferenced
// window) and hands each to reclaim_one, counting the outcomes; a record that
// fails is counted and warned about ("could not reclaim a staged upload").
// A failed page read escapes as StoreError Fdb.
SweepReport sweep_uploads(const Store& store, const PassOptions& options, int64_t now_ms);

}  // namespace upload
}  // namespace tolvin::store
