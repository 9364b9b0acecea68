#pragma once
// A temporary embedded cell whose store keeps bodies on the S3 test server,
// with the helpers the release and collection tests share.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/cell_util.hpp"
#include "store/blob_backings.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store::testing {

class ReclaimCell : public RawCell {
 protected:
  blobtest::S3Backing s3;
  Store store{db, s3.store()};

  std::optional<std::string> count_row(const BlobId& id) { return get_raw(Keyspace::blob(id.bytes())); }
  // Every key of the marker range, in key order.
  std::vector<std::string> marker_keys() {
    const std::string begin = Keyspace::blob_gc_prefix();
    const std::string end = Keyspace::prefix_end(begin);
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, begin, end, true); });
  }
  // The object as the server holds it, read by the independent client.
  std::optional<std::string> object(const BlobId& id) { return s3.read_behind(id.object_key()); }

  // The same bucket behind a loopback port where nothing listens.
  BlobStore unreachable() const {
    BlobConfig c = s3.config(s3.bucket());
    c.endpoint = "http://127.0.0.1:" + std::to_string(blobtest::closed_port());
    return BlobStore::connect(c);
  }
  BlobStore via(const std::string& endpoint) const {
    BlobConfig c = s3.config(s3.bucket());
    c.endpoint = endpoint;
    return BlobStore::connect(c);
  }

 public:
  // One reference released in a transaction of its own, in the callers' order.
  static BlobRelease release(fdb::Database& on, const Store& st, const BlobId& id) {
    const uint64_t grace = st.blob_gc_grace_secs;
    const uint64_t due = st.blob_gc_eligible_at();
    BlobRelease r = fdb::run(on, [&](fdb::Transaction& tx) { return release_blob_in_txn(tx, id, grace, due); });
    st.after_blob_release(r);
    return r;
  }
  BlobRelease release(const Store& st, const BlobId& id) { return release(db, st, id); }

  // A message let go by its holder: the meta row is read and cleared in the
  // release's transaction, so a retried commit never releases twice. nullopt
  // when the row was already gone.
  static std::optional<BlobRelease> release_message(fdb::Database& on, const Store& st, std::string_view tenant,
                                                    std::string_view account, std::string_view mailbox,
                                                    uint64_t uid) {
    const uint64_t grace = st.blob_gc_grace_secs;
    const uint64_t due = st.blob_gc_eligible_at();
    const std::string meta_key = Keyspace::message(tenant, account, mailbox, uid);
    auto r = fdb::run(on, [&](fdb::Transaction& tx) -> std::optional<BlobRelease> {
      auto meta = tx.get(meta_key).get();
      if (!meta || meta->size() < 32) return std::nullopt;
      tx.clear(meta_key);
      BlobId::Bytes b{};
      std::copy(meta->begin(), meta->begin() + 32, reinterpret_cast<char*>(b.data()));
      return release_blob_in_txn(tx, BlobId(b), grace, due);
    });
    if (r) st.after_blob_release(*r);
    return r;
  }
};

}  // namespace tolvin::store::testing
