/*
 * Adds messages and blob references to the store, and later fills in or reads back what belongs to
 * messages already there. Delivery goes through append_message, with deliver_accounted only
 * putting a span around deliver_flagged. The other methods work on rows directly, and where they
 * write, the check that permits the write sits in the same transaction, so a rerun decides afresh.
 * Keys are built before the transaction starts, since they do not change between attempts.
 */
#include "bytes.hpp"
#include "marker.hpp"
#include "spans.hpp"
#include "tolvin/fdb/batch.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::store {

Delivered Store::deliver_flagged(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                 std::string_view body, const std::vector<std::string>& flags,
                                 std::optional<std::string_view> accept_id) const {
  AppendRequest req;
  req.flags = flags;
  if (accept_id) req.accept_id = std::string(*accept_id);
  // The request carries no append token, so a result other than Appended is unexpected and becomes
  // an error below. The email state is asked for only after the append has returned.
  AppendOutcome outcome = append_message(tenant, account, mailbox, body, req);
  const auto* appended = std::get_if<Appended>(&outcome);
  if (!appended) throw StoreError::fdb("delivery reported a pre-existing message without a token");
  return Delivered{appended->blob_id, appended->uid, email_state(tenant, account), appended->size};
}

Delivered Store::deliver_accounted(std::string_view tenant, std::string_view account, std::string_view mailbox,
                                   std::string_view body, const std::vector<std::string>& flags,
                                   std::optional<std::string_view> accept_id) const {
  // The span lives until the function returns, so it covers the whole delivery, a throwing one
  // included.
  const detail::MessageSpan span("store.deliver", tenant, account, mailbox, "size", body.size());
  return deliver_flagged(tenant, account, mailbox, body, flags, accept_id);
}

BlobId Store::put_blob_referenced(std::string_view body) const {
  const BlobId id = BlobId::for_bytes(body);
  // A body of exactly inline_max_ bytes still goes inline.
  const bool inline_body = body.size() <= inline_max_;
  // The object is never in the store without a row that finds it again.
  std::string put_marker;
  if (!inline_body) {
    const BlobStore& objects = need_blob();
    // The order matters: the marker row is written before the object, and cleared only in the
    // transaction that counts the reference. A failure in between leaves the row behind, and the
    // object can be found through it.
    put_marker = Keyspace::blob_gc(mark_puts({id}), id.bytes());
    objects.put(body);
  }
  const std::string count_key = Keyspace::blob(id.bytes());
  const std::string data_key = Keyspace::blob_data(id.bytes());
  // The blind add is not idempotent: the call's marker tells a retry after a
  // commit reported as unknown that the reference is already counted.
  const detail::CallMarker marker = detail::CallMarker::blob_reference();
  fdb_call([&] {
    detail::run_guarded(db_, [&](fdb::Transaction& tx, bool maybe_landed) {
      if (maybe_landed && tx.get(marker.key()).get()) return 0;
      // An atomic add reads nothing, so callers referencing the same blob at once do not conflict
      // over the count.
      tx.atomic_add(count_key, 1);
      if (inline_body) tx.set(data_key, body);
      else tx.clear(put_marker);
      // Written in the same transaction as the add, so the marker exists exactly when the
      // reference was counted.
      marker.write(tx, "");
      return 0;
    });
  });
  return id;
}

bool Store::stamp_internaldate(std::string_view tenant, std::string_view account, std::string_view mailbox,
                               uint64_t uid, int64_t internal_date) const {
  const std::string key = Keyspace::message(tenant, account, mailbox, uid);
  return fdb_call([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) {
      auto v = tx.get(key).get();
      if (!v) return false;
      auto rec = decode_message_meta(*v);
      // Only a missing date is filled in; an existing one is never replaced, and a record that
      // does not decode is left as it is. The write turns a 40-byte value into a 48-byte one.
      if (!rec || rec->internal_date) return false;
      tx.set(key, encode_message_meta(rec->blob_id, rec->size, internal_date));
      return true;
    });
  });
}

std::vector<std::optional<MessageRecord>> Store::message_records_batch(std::string_view tenant,
                                                                     std::string_view account,
                                                                     std::string_view mailbox,
                                                                     const std::vector<uint64_t>& uids) const {
  std::vector<std::string> keys;
  for (uint64_t uid : uids) keys.push_back(Keyspace::message(tenant, account, mailbox, uid));
  std::vector<std::optional<MessageRecord>> out(keys.size());
  // Read together, in pieces while reads of that many keep coming too late.
  fdb::BatchWindow window(keys.size());
  fdb_call([&] {
    fdb::read_batch(db_, keys.size(), window, [&](fdb::Transaction& tx, bool, size_t lo, size_t hi) {
      std::vector<fdb::Future<std::optional<std::string>>> reads;
      for (size_t i = lo; i < hi; ++i) reads.push_back(tx.get(keys[i]));
      for (size_t i = lo; i < hi; ++i) {
        auto v = reads[i - lo].get();
        // reads holds only this piece, hence the shift: with lo = 100, out[150] comes from
        // reads[50]. A missing row and one that does not decode both give nullopt.
        out[i] = v ? decode_message_meta(*v) : std::nullopt;
      }
    });
  });
  return out;
}

uint64_t Store::link_existing(std::string_view tenant, std::string_view account,
                             const std::vector<thread::ThreadLinkEntry>& entries) const {
  if (entries.empty() || !link_threads) return 0;
  const std::string state_key = Keyspace::state(tenant, account, "Email");
  std::vector<std::string> thread_keys;
  thread_keys.reserve(entries.size());
  for (const auto& e : entries) thread_keys.push_back(Keyspace::message_thread(tenant, account, e.mailbox, e.uid));
  return fdb_call([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) -> uint64_t {
      // Read in this transaction: a message another writer (or an earlier
      // attempt of this one) threaded meanwhile is not linked a second time.
      std::vector<fdb::Future<std::optional<std::string>>> rows;
      rows.reserve(thread_keys.size());
      for (const auto& k : thread_keys) rows.push_back(tx.get(k));
      std::vector<thread::ThreadLinkEntry> kept;
      for (size_t i = 0; i < entries.size(); ++i)
        if (!rows[i].get()) kept.push_back(entries[i]);
      // Returns before the add, so the Email state does not move when there is nothing to link.
      if (kept.empty()) return 0;
      tx.atomic_add(state_key, 1);
      // The transaction sees its own add: a stored 41 reads as 42 here, and an absent row as 1.
      // Reading the key also makes a concurrent change to it a conflict, so two calls do not take
      // the same number.
      auto v = tx.get(state_key).get();
      // Atomic add keeps its number little-endian, unlike the big-endian fields in the message
      // records.
      uint64_t seq = v ? static_cast<uint64_t>(fdb::from_le64(std::string_view(*v).substr(0, 8))) : 1;
      // All entries linked by one call share a single change number.
      for (auto& e : kept) e.change_seq = seq;
      thread::link_in_txn(tx, tenant, account, kept);
      return kept.size();
    });
  });
}

}  // namespace tolvin::store
