// Removal of one message for good: its rows and counters in one transaction,
// then the notice, the object and the search rows after the commit.
#include <optional>
#include <string>

#include "bytes.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/release.hpp"
#include "tolvin/store/store.hpp"
#include "tolvin/store/thread.hpp"
#include "tolvin/store/undelete.hpp"

namespace tolvin::store {

namespace {

constexpr std::string_view kTarget = "tolvin_store::store";
constexpr uint8_t kDestroyed = 3;

// Taken once per call, before the first attempt.
struct PurgeSettings {
  bool keep_record = false;
  bool unlink_thread = false;
  uint64_t grace = 0;
  uint64_t due = 0;
  uint64_t deleted_at = 0;
  std::string meta_key;
  std::string flags_key;
  std::string quota_key;
  std::string state_key;
};

// nullopt: no usable meta row, nothing written.
std::optional<BlobRelease> purge_in_txn(fdb::Transaction& tx, std::string_view tenant, std::string_view account,
                                        std::string_view mailbox, uint64_t uid, const PurgeSettings& s) {
  const std::string& meta_key = s.meta_key;
  const std::string& flags_key = s.flags_key;
  const std::string& state_key = s.state_key;

  auto meta = tx.get(meta_key).get();
  if (!meta || meta->size() < 40) return std::nullopt;
  BlobId::Bytes raw{};
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>((*meta)[i]);
  const BlobId sha(raw);
  const uint64_t size = detail::get_be(*meta, 32, 8);

  if (s.unlink_thread) {
    int64_t order = 0;
    if (auto rec = decode_message_meta(*meta); rec && rec->internal_date) order = *rec->internal_date;
    thread::unlink_in_txn(tx, tenant, account, mailbox, uid, order);
  }
  std::string flags;
  if (s.keep_record) flags = tx.get(flags_key).get().value_or("");

  tx.clear(meta_key);
  tx.clear(flags_key);
  // Minus the size as a 64-bit two's-complement operand.
  tx.atomic_add(s.quota_key, static_cast<int64_t>(uint64_t{0} - size));
  tx.atomic_add(state_key, 1);
  tx.atomic_add(Keyspace::message_count(tenant, account, mailbox), -1);

  uint64_t seq = 1;
  if (auto v = tx.get(state_key).get()) seq = static_cast<uint64_t>(fdb::from_le64(std::string_view(*v).substr(0, 8)));

  tx.clear(Keyspace::message_modseq(tenant, account, mailbox, uid));
  std::string uid_be;
  detail::put_be64(uid_be, uid);
  tx.set(Keyspace::expunge_log(tenant, account, mailbox, seq), uid_be);
  tx.set(Keyspace::email_change(tenant, account, seq, 0), encode_email_change(kDestroyed, mailbox, uid));

  if (s.keep_record) {
    // The record takes over the body reference; the sweep of records releases it.
    tx.set(Keyspace::undelete(tenant, account, s.deleted_at, uid), undelete::encode(mailbox, *meta, flags));
    BlobRelease kept;
    kept.sha = sha;
    return kept;
  }
  return release_blob_in_txn(tx, sha, s.grace, s.due);
}

}  // namespace

bool Store::purge(std::string_view tenant, std::string_view account, std::string_view mailbox, uint64_t uid) const {
  fence_check(tenant);

  PurgeSettings s;
  s.meta_key = Keyspace::message(tenant, account, mailbox, uid);
  s.flags_key = Keyspace::message_flags(tenant, account, mailbox, uid);
  s.quota_key = Keyspace::quota(tenant, account);
  s.state_key = Keyspace::state(tenant, account, "Email");
  s.keep_record = undelete_window != 0;
  s.unlink_thread = link_threads;
  s.grace = blob_gc_grace_secs;
  // Once per call, so every attempt writes the same GC marker key.
  s.due = blob_gc_eligible_at();
  s.deleted_at = now_secs();
  const bool unindex = fts_enabled;

  std::optional<BlobRelease> released;
  ReleaseAttempts attempts;
  bool maybe_committed = false;
  fdb::Transaction tx = db_.create_transaction();
  for (;;) {
    std::optional<BlobRelease> attempt;
    try {
      attempt = purge_in_txn(tx, tenant, account, mailbox, uid, s);
      if (attempt) attempts.note(*attempt);
      tx.commit();
      released = attempt;
      break;
    } catch (const fdb::Error& e) {
      // Only an attempt that found the message can have removed it.
      if (e.maybe_committed() && attempt) maybe_committed = true;
      try {
        tx.on_error(e);
      } catch (const fdb::Error& fatal) {
        throw StoreError::from(fatal);
      }
    }
  }

  auto unindex_rows = [&] {
    if (!unindex) return;
    try {
      fts_unindex(tenant, account, mailbox, uid);
    } catch (const std::exception& e) {
      log::warn(kTarget, "fts unindex on purge failed; stale postings left",
                {log::field("account", account), log::field("uid", uid), log::field("error", e.what())});
    }
  };

  if (!released) {
    // A retry that finds the message gone after an attempt whose commit may
    // have landed: the message existed when this call began and is gone now.
    // The steps that are safe to repeat still run, and the object that
    // attempt freed is settled as after any release.
    if (!maybe_committed) return false;
    notify_push(tenant, account);
    attempts.settle(*this, BlobRelease{});
    unindex_rows();
    return true;
  }

  notify_push(tenant, account);
  attempts.settle(*this, *released);
  unindex_rows();
  return true;
}

}  // namespace tolvin::store
