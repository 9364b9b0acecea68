// Claims, settling, notifications and the operator's bounce.
#include <variant>

#include "tolvin/core/log.hpp"
#include "tolvin/core/logsafe.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/queue/dsn.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "retry_loop.hpp"

namespace tolvin::queue {

using store::AuditState;
using store::Keyspace;
using store::StoreError;

namespace {

constexpr const char* kTarget = "tolvin_queue";

// Turns database errors into StoreError, so callers have one type to catch; other exceptions pass
// through.
template <class F>
auto guarded(F&& f) {
  try {
    return f();
  } catch (const fdb::Error& e) {
    throw StoreError::from(e);
  }
}

}  // namespace

// The index is the number of attempts counted before the one that just failed: 0 waits 60 seconds,
// 1 waits 300. settle defers while the count is below 7, so a message that keeps failing waits
// 58860 seconds in all, 16 hours and 21 minutes. Larger counts get the last delay and stay off the
// end of the table.
uint64_t deferral_delay(uint32_t attempts) {
  static const uint64_t kDelays[] = {60, 300, 900, 3600, 10800, 21600, 21600};
  return attempts < 7 ? kDelays[attempts] : 21600;
}

// Gives the first match in key order, from a snapshot read. The row may change at once, so a
// caller that wants to move it has to read it again in its own transaction, as claim_one and
// retry_now do.
std::optional<std::pair<std::string, QueueEntry>> OutboundQueue::find_ready(std::string_view qid) const {
  auto rows = ready_rows(qid, true);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// A ready key is built from due time and queue id, so the id alone does not lead to it and the
// range is scanned, at a cost that grows with the queue. Undecodable rows are passed over. With
// first_only the scan stops at the first match.
std::vector<std::pair<std::string, QueueEntry>> OutboundQueue::ready_rows(std::string_view qid, bool first_only) const {
  std::vector<std::pair<std::string, QueueEntry>> out;
  const std::string prefix = Keyspace::queue_prefix();
  const std::string end = Keyspace::prefix_end(prefix);
  std::string from = prefix;
  // One reply per snapshot transaction, each continuing after the last key,
  // so that a long queue never holds one transaction open.
  for (;;) {
    auto page = guarded([&] {
      return fdb::read(db_, [&](fdb::Transaction& tx) {
        fdb::RangeOptions o;
        o.mode = fdb::StreamingMode::WantAll;
        o.snapshot = true;
        return tx.get_range(fdb::KeySelector::first_greater_or_equal(from), fdb::KeySelector::first_greater_or_equal(end), o)
            .get();
      });
    });
    for (auto& kv : page.kvs) {
      auto e = QueueEntry::decode(kv.value);
      if (!e || e->qid != qid) continue;
      out.emplace_back(std::move(kv.key), std::move(*e));
      if (first_only) return out;
    }
    if (!page.more || page.kvs.empty()) return out;
    from = page.kvs.back().key + '\0';
  }
}

// Takes the lease on an entry for worker until now + kLeaseSecs. A live lease of somebody else
// gives Leased, an expired one is taken over, and otherwise a ready row is moved under the lease
// key. Claimed carries the entry with its new lease fields, which settle later compares.
Claim OutboundQueue::claim_one(std::string_view qid, std::string_view worker, uint64_t now) const {
  const std::string lease_key = Keyspace::queue_inflight(qid);
  // The ready row may move between the search and the claim (a runner takes
  // it, a retry brings it forward): search again then.
  for (int round = 0;; ++round) {
    auto found = find_ready(qid);
    bool moved = false;
    Claim c = detail::run_knowing(db_, [&](fdb::Transaction& tx, bool maybe_landed) -> Claim {
      // The function may run more than once for a single call, so a value left by an earlier run
      // has to be reset.
      moved = false;
      auto leased = tx.get(lease_key).get();
      if (leased) {
        auto e = QueueEntry::decode(*leased);
        if (!e) return NotFound{};
        if (e->lease_until > now) {
          // An earlier attempt of this claim that did land.
          if (maybe_landed && e->lease_owner == worker && e->lease_until == now + kLeaseSecs) return Claimed{*e};
          return Leased{e->lease_owner, e->lease_until};
        }
        // An expired entry already lies under the lease key, so it is rewritten in place and there
        // is no ready row to clear.
        e->lease_until = now + kLeaseSecs;
        e->lease_owner = std::string(worker);
        tx.set(lease_key, e->encode());
        return Claimed{*e};
      }
      if (!found) return NotFound{};
      // A conflict-checked read of the exact row: a concurrent move of it
      // makes this commit conflict.
      auto row = tx.get(found->first).get();
      auto e = row ? QueueEntry::decode(*row) : std::nullopt;
      if (!e || e->qid != qid) {
        moved = true;
        return NotFound{};
      }
      e->lease_until = now + kLeaseSecs;
      e->lease_owner = std::string(worker);
      // Both writes belong to one transaction, so the entry is not lost between its two places and
      // is not left in both.
      tx.clear(found->first);
      tx.set(lease_key, e->encode());
      return Claimed{*e};
    });
    // A row that keeps moving ends the search after 101 rounds, with NotFound as the answer.
    if (!moved || round >= 100) return c;
  }
}

// Ends a claim. entry must carry the lease fields that the claim returned. Everything to be
// written is worked out first; the transaction then checks the lease and applies it all, or
// returns false and writes nothing.
bool OutboundQueue::settle(const QueueEntry& entry, const DeliveryOutcome& outcome, uint64_t now) const {
  enum class Action { Remove, Defer, Bounce } action = Action::Defer;
  bool expired = false;
  switch (outcome.kind) {
    case OutcomeKind::Delivered: action = Action::Remove; break;
    case OutcomeKind::Permanent: action = Action::Bounce; break;
    case OutcomeKind::Transient:
      // Counts 0 to 6 are deferred. At 7 the eighth failed attempt bounces, and expired makes the
      // status 5.4.7 if the reply holds no code.
      if (entry.attempts < 7) {
        action = Action::Defer;
      } else {
        action = Action::Bounce;
        expired = true;
      }
      break;
  }
  const std::string lease_key = Keyspace::queue_inflight(entry.qid);
  const std::string audit_key = Keyspace::audit(entry.accept_id);
  std::optional<std::pair<std::string, std::string>> deferred;
  if (action == Action::Defer) {
    QueueEntry back = entry.clone();
    back.attempts += 1;
    back.lease_until = 0;
    back.lease_owner.clear();
    const uint64_t delay = deferral_delay(entry.attempts);
    // Stops at the largest value; a wrapped sum would give a time long past and make the entry due
    // at once.
    const uint64_t due = now > UINT64_MAX - delay ? UINT64_MAX : now + delay;
    deferred.emplace(Keyspace::queue_entry(due, entry.qid), back.encode());
  }
  std::optional<std::string> dsn;
  // A message without a sender gets no notification, as there is nobody to send it to.
  if (action == Action::Bounce && !entry.sender.empty())
    dsn = DsnDue{entry.clone(), enhanced_status(outcome.reply, expired), outcome.remote_mta, outcome.reply}.encode();
  const std::string dsn_key = Keyspace::dsn_due(entry.qid);

  const bool applied = guarded([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) {
      auto leased = tx.get(lease_key).get();
      auto e = leased ? QueueEntry::decode(*leased) : std::nullopt;
      // The lease end is compared as well as the owner, because the same worker may have claimed
      // the entry again after its first lease ran out. Only the latest claim may settle it.
      if (!e || e->lease_owner != entry.lease_owner || e->lease_until != entry.lease_until) return false;
      tx.clear(lease_key);
      if (deferred) tx.set(deferred->first, deferred->second);
      if (action != Action::Defer) {
        auto row = tx.get(audit_key).get();
        // The time already in the audit record is carried over, so that only the state changes. It
        // becomes 0 if the record is missing or undecodable.
        uint64_t time = 0;
        if (row)
          if (auto rec = store::decode_audit(*row)) time = rec->time;
        tx.set(audit_key, store::encode_audit(action == Action::Remove ? AuditState::Delivered : AuditState::Bounced, time));
      }
      // The pending notification is stored together with the Bounced state, so a stop right after
      // the commit cannot lose it.
      if (dsn) tx.set(dsn_key, *dsn);
      return true;
    });
  });
  if (applied && action == Action::Bounce)
    log::info(kTarget, "bounced; dsn queued", {log::field("qid", entry.qid), log::debug_field("status", outcome.reply)});
  return applied;
}

// Handles one pending row. The row is cleared when the notification is delivered or can never be,
// and kept on Failed. An exception from lookup goes to the caller with the row still in place.
// error may be null.
DsnResult OutboundQueue::deliver_dsn_row(const store::Store& st, const SenderLookup& lookup, const std::string& key,
                                         const std::string& value, uint64_t now, std::string* error) const {
  auto clear_row = [&] { guarded([&] { fdb::run(db_, [&](fdb::Transaction& tx) { tx.clear(key); }); }); };
  auto rec = DsnDue::decode(value);
  // A row that cannot be decoded would fail on each pass, so it is removed and counted as
  // NotHosted.
  if (!rec) {
    log::warn(kTarget, "undecodable dsn record dropped");
    clear_row();
    return DsnResult::NotHosted;
  }
  const QueueEntry& e = rec->entry;
  // Only the hosted account the registry maps the sender to gets rows: never
  // a mailbox under a name nobody owns.
  auto mailbox = lookup(e.sender);
  if (!mailbox) {
    log::warn(kTarget, "dsn for a sender who is not hosted dropped",
              {log::field("qid", e.qid), log::field("sender", logsafe::Addr(e.sender))});
    clear_row();
    return DsnResult::NotHosted;
  }
  std::optional<std::string> headers;
  // The original headers are an extra: if the blob cannot be read, the notification goes out
  // without that part.
  try {
    if (st.blob() != nullptr) headers = header_block(st.blob()->get(e.blob));
  } catch (const std::exception&) {
  }
  const std::string message = build_dsn(host_, *rec, headers, now);
  try {
    // The token makes a second pass over the same row find the first
    // delivery instead of appending the notification again.
    store::AppendRequest req;
    req.token = "dsn-" + store::BlobId::for_bytes(e.qid).hex();
    st.append_message(mailbox->tenant, mailbox->account, "INBOX", message, req);
  } catch (const std::exception& err) {
    if (error) *error = err.what();
    log::warn(kTarget, "dsn delivery failed; left for a later pass",
              {log::field("qid", e.qid), log::field("error", std::string(err.what()))});
    return DsnResult::Failed;
  }
  // Clearing comes after the append. In the other order a stop between the two steps would lose
  // the notification; in this one it leaves a row that the token makes harmless.
  clear_row();
  log::info(kTarget, "dsn delivered to sender", {log::field("qid", e.qid), log::field("sender", logsafe::Addr(e.sender))});
  return DsnResult::Delivered;
}

// Reads up to limit rows, at most 10000, in one transaction that is over before the first delivery
// starts. One failed row does not stop the rest; it is counted and stays for a later pass.
DsnPass OutboundQueue::process_dsn_due(const store::Store& st, const SenderLookup& lookup, uint64_t now,
                                       uint64_t limit) const {
  const std::string prefix = Keyspace::dsn_due_prefix();
  auto rows = guarded([&] {
    return fdb::run(db_, [&](fdb::Transaction& tx) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      o.limit = static_cast<int>(std::min<uint64_t>(limit, 10000));
      return tx.get_range(prefix, Keyspace::prefix_end(prefix), o).get().kvs;
    });
  });
  DsnPass pass;
  for (const auto& kv : rows) {
    switch (deliver_dsn_row(st, lookup, kv.key, kv.value, now, nullptr)) {
      case DsnResult::Delivered: ++pass.delivered; break;
      case DsnResult::Failed: ++pass.failed; break;
      // The remaining result of deliver_dsn_row is NotHosted, whose row has been removed.
      default: ++pass.dropped; break;
    }
  }
  return pass;
}

// Claims the entry first, so that no live worker holds it, then settles it as a permanent failure
// and delivers the notification at once. A missing entry or a live lease ends the call before
// anything is changed.
BounceOutcome OutboundQueue::bounce(const store::Store& st, const SenderLookup& lookup, std::string_view qid,
                                    std::string_view worker, std::string_view reason, uint64_t now) const {
  Claim c = claim_one(qid, worker, now);
  if (std::holds_alternative<NotFound>(c)) return NotFound{};
  if (auto* l = std::get_if<Leased>(&c)) return *l;
  const QueueEntry entry = std::get<Claimed>(c).entry;
  const auto before = audit_state(entry.accept_id);
  // The return value is not used: if a commit lands but is reported unknown, a rerun finds the
  // lease gone and returns false. The audit state read before and after shows whether the message
  // is bounced.
  settle(entry, DeliveryOutcome{OutcomeKind::Permanent, "", std::string(reason)}, now);
  const auto after = audit_state(entry.accept_id);
  if (before != AuditState::Bounced && after != AuditState::Bounced) return Raced{};

  Bounced out{entry.accept_id, DsnResult::NoSender, ""};
  if (!entry.sender.empty()) {
    const std::string key = Keyspace::dsn_due(entry.qid);
    auto row = guarded([&] { return fdb::run(db_, [&](fdb::Transaction& tx) { return tx.get(key).get(); }); });
    // The row was written by settle. If it is gone, another pass has taken it in the meantime.
    out.dsn = row ? deliver_dsn_row(st, lookup, key, *row, now, &out.dsn_error) : DsnResult::Gone;
  }
  try {
    // Also works off up to eight pending rows. The bounce is already committed, so an exception
    // here is logged and does not change the result.
    process_dsn_due(st, lookup, now, 8);
  } catch (const std::exception& e) {
    log::warn(kTarget, "dsn pass after a bounce failed", {log::field("error", std::string(e.what()))});
  }
  log::info(kTarget, "operator forced a bounce", {log::field("qid", std::string(qid)), log::field("worker", std::string(worker))});
  return out;
}

}  // namespace tolvin::queue
