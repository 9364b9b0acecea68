#include <limits>
#include <string>

#include "bytes.hpp"
#include "gc_settle.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

namespace {
constexpr std::string_view kTarget = "tolvin_store::store";
constexpr std::string_view kDeleteFailed = "blob object delete failed; orphan left for sweep";
constexpr std::string_view kRestored =
    "blob was re-referenced across its own GC delete; the object was put back from the bytes read before the delete";
constexpr std::string_view kDangling =
    "blob was re-referenced across its own GC delete: the live store now has a dangling reference; recover the "
    "object from the blob backup";

std::string le64_bytes(uint64_t v) {
  std::string out;
  detail::put_le64(out, v);
  return out;
}

// Whether the body's count row is there, in a read of its own.
bool referenced(fdb::Database& db, const std::string& count_key) {
  return fdb_call([&] {
    return fdb::read(db, [&](fdb::Transaction& tx) { return tx.get(count_key).get().has_value(); });
  });
}

void clear_key(fdb::Database& db, std::string_view key) {
  fdb_call([&] { fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(key); }); });
}
}  // namespace

uint64_t gc_due_time(uint64_t now, uint64_t grace_secs) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  return grace_secs > kMax - now ? kMax : now + grace_secs;
}

BlobRelease release_blob_in_txn(fdb::Transaction& tx, const BlobId& sha, uint64_t grace_secs, uint64_t due) {
  (void)grace_secs;  // the marker is written whatever the grace
  BlobRelease out;
  out.sha = sha;
  const std::string count_key = Keyspace::blob(sha.bytes());
  if (auto count = tx.get(count_key).get()) {
    // Count rows are only ever made by 8-byte adds; a shorter one is not a
    // count we may lower or free on.
    if (count->size() < 8)
      throw StoreError::corruption("blob reference count of " + sha.hex() + " holds " +
                                   std::to_string(count->size()) + " bytes");
    const uint64_t n = detail::get_le64(*count, 0);
    if (n >= 2) {
      tx.set(count_key, le64_bytes(n - 1));
      return out;
    }
  }
  out.freed = true;
  tx.clear(count_key);
  const std::string data_key = Keyspace::blob_data(sha.bytes());
  if (tx.get(data_key).get()) {
    tx.clear(data_key);
    out.was_inline = true;
    return out;
  }
  tx.set(Keyspace::blob_gc(due, sha.bytes()), "");
  out.due = due;
  return out;
}

uint64_t Store::blob_gc_eligible_at() const { return gc_due_time(now_secs(), blob_gc_grace_secs); }

void Store::after_blob_release(const BlobRelease& release) const noexcept {
  if (!release.freed || release.was_inline) return;
  if (blob_gc_grace_secs != 0) {
    metrics::add(metrics::BLOB_GC_DEFERRED);
    return;
  }
  try {
    const std::string marker = Keyspace::blob_gc(release.due, release.sha.bytes());
    detail::settle_marker(db_, blob(), marker, release.sha, {kDeleteFailed, false});
  } catch (const std::exception& e) {
    // The marker is still there; the sweep settles it.
    try {
      log::warn(kTarget, kDeleteFailed, {log::field("error", e.what())});
    } catch (...) {
    }
  } catch (...) {
  }
}

void ReleaseAttempts::settle(const Store& store, const BlobRelease& committed) const noexcept {
  if (committed.freed || !freed_) {
    store.after_blob_release(committed);
    return;
  }
  try {
    const std::string marker = Keyspace::blob_gc(freed_->due, freed_->sha.bytes());
    const bool landed = fdb_call([&] {
      return fdb::read(store.db(), [&](fdb::Transaction& tx) { return tx.get(marker).get().has_value(); });
    });
    if (landed) store.after_blob_release(*freed_);
  } catch (const std::exception& e) {
    // The marker, if there is one, is left for the sweep.
    try {
      log::warn(kTarget, kDeleteFailed, {log::field("error", e.what())});
    } catch (...) {
    }
  } catch (...) {
  }
}

namespace detail {

Settled settle_marker(fdb::Database& db, const BlobStore* blob, std::string_view marker_key, const BlobId& sha,
                      const FailureEvent& failure) {
  const std::string count_key = Keyspace::blob(sha.bytes());
  auto failed = [&](const StoreError& e) {
    log::Fields fields{log::field("error", e.what())};
    if (failure.with_sha) fields.push_back(log::field("sha", sha.hex()));
    log::warn(kTarget, failure.message, std::move(fields));
    return Settled::Failed;
  };

  // The check and the clear of a cancelled marker share one transaction, so
  // that a release committing in between makes this one retry.
  const bool again = fdb_call([&] {
    return fdb::run(db, [&](fdb::Transaction& tx) {
      if (!tx.get(count_key).get()) return false;
      tx.clear(marker_key);
      return true;
    });
  });
  if (again) return Settled::Cancelled;

  if (!blob) return failed(StoreError::blob("no object store configured"));
  std::optional<std::string> bytes;
  try {
    bytes = blob->find(sha);
  } catch (const StoreError& e) {
    return failed(e);
  }
  if (!bytes) {
    // Nothing left to lose.
    clear_key(db, marker_key);
    return Settled::Deleted;
  }
  try {
    blob->remove(sha);
  } catch (const StoreError& e) {
    return failed(e);
  }
  clear_key(db, marker_key);

  if (!referenced(db, count_key)) return Settled::Deleted;
  try {
    blob->put(*bytes);
    log::warn(kTarget, kRestored, {log::field("sha", sha.hex())});
  } catch (const StoreError&) {
    log::error(kTarget, kDangling, {log::field("sha", sha.hex())});
  }
  return Settled::Resurrected;
}

}  // namespace detail

}  // namespace tolvin::store
