/*
 * Writes outbound mail entries and the pause state to FoundationDB, and reads back the audit state
 * for an accept ID. Keys are built before the transaction starts, so a rerun of a transaction body
 * touches the same ones. A database error leaves each of these operations as a StoreError.
 */
#include "tolvin/queue/queue.hpp"

#include <unistd.h>

#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::queue {

using store::Keyspace;
using store::StoreError;

std::string local_host_name() {
  // The zeroed last byte is never offered to gethostname, so the name stays terminated even if it
  // is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

OutboundQueue::OutboundQueue(fdb::Database db) : host_(local_host_name()), db_(std::move(db)) {}

void OutboundQueue::enqueue(const QueueEntry& entry, uint64_t now) const {
  const std::string key = Keyspace::queue_entry(now, entry.qid);
  const std::string audit_key = Keyspace::audit(entry.accept_id);
  try {
    fdb::run(db_, [&](fdb::Transaction& tx) {
      QueueEntry copy = entry.clone();
      tx.set(key, copy.encode());
      // Set in the same transaction as the entry, so both appear or neither does.
      tx.set(audit_key, store::encode_audit(store::AuditState::Queued, now));
    });
  } catch (const fdb::Error& e) {
    throw StoreError::from(e);
  }
}

void OutboundQueue::set_paused(const std::optional<PauseState>& state) const {
  const std::string key = Keyspace::queue_paused();
  try {
    fdb::run(db_, [&](fdb::Transaction& tx) {
      if (state)
        tx.set(key, encode_pause(*state));
      else
        tx.clear(key);
    });
  } catch (const fdb::Error& e) {
    throw StoreError::from(e);
  }
}

std::optional<store::AuditState> OutboundQueue::audit_state(std::string_view accept_id) const {
  const std::string key = Keyspace::audit(accept_id);
  try {
    auto raw = fdb::run(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); });
    if (!raw) return std::nullopt;
    auto rec = store::decode_audit(*raw);
    // An undecodable record looks the same to the caller as a missing one.
    if (!rec) return std::nullopt;
    return rec->state;
  } catch (const fdb::Error& e) {
    throw StoreError::from(e);
  }
}

}  // namespace tolvin::queue
