#pragma once
// Settling one GC marker of a freed object body: shared by the delete right
// after a release's commit and by the garbage-collection sweep.
#include <string_view>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::store::detail {

enum class Settled {
  Cancelled,    // referenced again: marker cleared, object kept
  Deleted,      // object deleted (or already gone), marker cleared
  Resurrected,  // deleted, then found referenced again: bytes put back
  Failed,       // object unreadable or not deleted: marker kept
};

// The warning of a failed read or delete; with_sha adds the body's hex.
struct FailureEvent {
  std::string_view message;
  bool with_sha;
};

// Checks the body's count row, and when nothing references it deletes the
// object and clears the marker. The bytes are read before the delete so that
// a body referenced again across its own delete is put back. Object-store
// failures are logged and give Failed; a database failure that the retry
// loop does not absorb escapes as StoreError::Fdb. A null store counts as an
// object-store failure.
Settled settle_marker(fdb::Database& db, const BlobStore* blob, std::string_view marker_key, const BlobId& sha,
                      const FailureEvent& failure);

}  // namespace tolvin::store::detail
