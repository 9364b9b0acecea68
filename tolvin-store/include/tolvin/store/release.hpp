#pragma once
// Letting go of one body reference inside the holder's own transaction, and
// the settling of freed object bodies after the commit.
#include <cstdint>
#include <optional>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::store {

// The outcome of one release.
struct BlobRelease {
  // The released reference was the last one; the count row is gone.
  bool freed = false;
  // freed, and the body was inline: its row went in the same transaction.
  bool was_inline = false;
  BlobId sha{BlobId::Bytes{}};
  // The due time of the GC marker the release wrote for a freed object body.
  uint64_t due = 0;
};

// Inside the caller's transaction: lowers the body's reference count (a
// conflict-checked read and a plain write). When the last reference goes, the
// count row is cleared and either the inline row is cleared too or a GC marker
// (due, sha) is written for the object, whatever the grace: the marker is what
// finds the object again when the delete after the commit does not happen.
// Only whether grace_secs is zero matters here. Database errors escape as
// fdb::Error for the caller's retry loop.
BlobRelease release_blob_in_txn(fdb::Transaction& tx, const BlobId& sha, uint64_t grace_secs, uint64_t due);

class Store;

// The outcomes of one release transaction's attempts. A commit can land and
// still report failure; its retry then finds the holder's rows gone and
// releases nothing, while the object the landed attempt freed waits under
// its marker. Each attempt notes its outcome; after the commit, `settle`
// settles the committed outcome as Store::after_blob_release does, and when
// that one freed nothing, the object an earlier attempt freed, if that
// attempt's marker shows it landed. Never throws.
class ReleaseAttempts {
 public:
  const BlobRelease& note(const BlobRelease& release) {
    if (release.freed && !release.was_inline) freed_ = release;
    return release;
  }
  void settle(const Store& store, const BlobRelease& committed) const noexcept;

 private:
  std::optional<BlobRelease> freed_;
};

// One pass of the garbage-collection sweep.
struct BlobGcReport {
  uint64_t due = 0;          // keys read from the range, well-formed or not
  uint64_t deleted = 0;      // objects deleted (or found gone) whose marker was then cleared
  uint64_t cancelled = 0;    // bodies referenced again: marker cleared, object kept
  uint64_t resurrected = 0;  // bodies referenced again right after their object was deleted
  uint64_t errors = 0;       // objects that could not be read or deleted; marker kept
  bool operator==(const BlobGcReport&) const = default;
};

// now + grace with a saturating add (the due time of a marker written now).
uint64_t gc_due_time(uint64_t now, uint64_t grace_secs);

}  // namespace tolvin::store
