// Reclamation of staged uploads: one upload per call, one transaction per
// real run.
#include "store/paging.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/upload.hpp"

namespace tolvin::store::upload {

namespace {

enum class Txn { Missing, Undecodable, Kept, Retired, NotDue, Reclaimed };

struct TxnResult {
  Txn kind = Txn::Missing;
  BlobRelease release{};
  uint64_t bytes = 0;
};

// The counters hold unsigned sums; giving back `size` is adding its two's
// complement.
int64_t minus(uint64_t size) { return static_cast<int64_t>(uint64_t{0} - size); }

bool retention_over(const UploadRecord& rec, const SweepOptions& options, int64_t now_ms) {
  return now_ms >= *retention_end_ms(rec, options);
}

ReclaimOutcome dry_run(const Store& store, std::string_view tenant, std::string_view account, std::string_view id,
                       const SweepOptions& options, int64_t now_ms) {
  auto rec = store.get_upload(tenant, account, id);
  if (!rec) return Gone{};
  if (rec->reclaimed_ms) {
    if (retention_over(*rec, options, now_ms)) return Retired{};
    return AlreadyReclaimed{};
  }
  if (now_ms < due_at_ms(*rec, options)) return NotDue{};
  auto sha = rec->sha();
  if (!sha) return WouldReclaim{true, rec->size};
  uint64_t count = 0;
  try {
    count = store.blob_refcount(*sha);
  } catch (const StoreError&) {
    // Only a forecast: an unreadable count is taken as none left.
    count = 0;
  }
  return WouldReclaim{count < 2, rec->size};
}

}  // namespace

ReclaimOutcome reclaim_one(const Store& store, std::string_view tenant, std::string_view account,
                           std::string_view id, std::string_view due_key, const SweepOptions& options,
                           int64_t now_ms) {
  const std::string record_key = Keyspace::upload(tenant, account, id);
  const std::string staged_key = Keyspace::upload_staged(tenant, account);
  const std::string quota_key = Keyspace::quota(tenant, account);
  // Once per call, so that every attempt writes the same marker.
  const uint64_t grace = store.blob_gc_grace_secs;
  const uint64_t gc_due = store.blob_gc_eligible_at();

  if (options.dry_run) return dry_run(store, tenant, account, id, options, now_ms);

  ReleaseAttempts attempts;
  const TxnResult result = fdb_call([&] {
    return fdb::run(store.db(), [&](fdb::Transaction& tx) -> TxnResult {
      // Conflict-checked: a new Email built from the upload meanwhile makes
      // this attempt run again against the changed record.
      auto value = tx.get(record_key).get();
      if (!value) {
        tx.clear(due_key);
        return {Txn::Missing};
      }
      auto rec = UploadRecord::decode(*value);
      // Left in place with its due row: nothing else knows what it holds.
      if (!rec) return {Txn::Undecodable};
      if (rec->reclaimed_ms) {
        if (!retention_over(*rec, options, now_ms)) return {Txn::Kept};
        tx.clear(record_key);
        tx.clear(due_key);
        return {Txn::Retired};
      }
      if (now_ms < due_at_ms(*rec, options)) return {Txn::NotDue};

      BlobRelease release{};
      if (auto sha = rec->sha()) release = attempts.note(release_blob_in_txn(tx, *sha, grace, gc_due));
      tx.atomic_add(quota_key, minus(rec->size));
      if (rec->refs == 0) tx.atomic_add(staged_key, minus(rec->size));
      rec->reclaimed_ms = now_ms;
      tx.set(record_key, rec->encode());
      return {Txn::Reclaimed, release, rec->size};
    });
  });

  // Only for the attempt that committed, or for one before it that landed.
  attempts.settle(store, result.release);
  switch (result.kind) {
    case Txn::Missing:
    case Txn::Undecodable:
      return Gone{};
    case Txn::Kept:
      return AlreadyReclaimed{};
    case Txn::Retired:
      return Retired{};
    case Txn::NotDue:
      return NotDue{};
    case Txn::Reclaimed:
      break;
  }
  return Reclaimed{result.release, result.bytes};
}

uint64_t reclaim_all(const Store& store, std::string_view tenant, std::string_view account, int64_t now_ms) {
  const std::string prefix = Keyspace::upload(tenant, account, "");
  const std::string end = Keyspace::prefix_end(prefix);
  const std::string staged_key = Keyspace::upload_staged(tenant, account);
  const std::string quota_key = Keyspace::quota(tenant, account);
  const uint64_t grace = store.blob_gc_grace_secs;
  const uint64_t gc_due = store.blob_gc_eligible_at();

  std::vector<std::string> keys;
  fdb_call([&] {
    detail::for_each_row(store.db(), prefix, end, [&](const fdb::KeyValue& kv) { keys.push_back(kv.key); });
  });
  uint64_t reclaimed = 0;
  for (const std::string& key : keys) {
    ReleaseAttempts attempts;
    const std::optional<BlobRelease> release = fdb_call([&] {
      return fdb::run(store.db(), [&](fdb::Transaction& tx) -> std::optional<BlobRelease> {
        // Re-read in the transaction: a retry after a commit that landed
        // finds the stamp and gives nothing back twice.
        auto value = tx.get(key).get();
        if (!value) return std::nullopt;
        auto rec = UploadRecord::decode(*value);
        if (!rec || rec->reclaimed_ms) return std::nullopt;
        BlobRelease release{};
        if (auto sha = rec->sha()) release = attempts.note(release_blob_in_txn(tx, *sha, grace, gc_due));
        tx.atomic_add(quota_key, minus(rec->size));
        if (rec->refs == 0) tx.atomic_add(staged_key, minus(rec->size));
        rec->reclaimed_ms = now_ms;
        tx.set(key, rec->encode());
        return release;
      });
    });
    attempts.settle(store, release.value_or(BlobRelease{}));
    if (release) ++reclaimed;
  }
  return reclaimed;
}

}  // namespace tolvin::store::upload
