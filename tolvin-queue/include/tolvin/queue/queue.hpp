#pragma once
// The handle on a cell's outbound queue. Every operation is one or a few
// retried transactions and takes the caller's clock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/codec.hpp"

namespace tolvin::store {
class Store;
}

namespace tolvin::queue {

inline constexpr uint64_t kLeaseSecs = 60;

enum class OutcomeKind : uint8_t { Delivered = 0, Transient = 1, Permanent = 2 };

struct DeliveryOutcome {
  OutcomeKind kind = OutcomeKind::Delivered;
  std::string remote_mta;
  std::string reply;
};

struct Claimed {
  QueueEntry entry;  // leased to the caller
};
struct NotFound {};
struct Leased {
  std::string owner;
  uint64_t until = 0;
};
using Claim = std::variant<Claimed, NotFound, Leased>;

// Where a sender's notifications go: a hosted account's tenant and canonical
// address, or nullopt for a sender who is not hosted.
struct DsnMailbox {
  std::string tenant;
  std::string account;
};
using SenderLookup = std::function<std::optional<DsnMailbox>(std::string_view sender)>;

// What became of one pending notification.
enum class DsnResult {
  Delivered,  // appended to the sender's INBOX (or found there already)
  NoSender,   // the entry had an empty sender: no notification is owed
  NotHosted,  // the sender is no hosted account: dropped with a warning
  Failed,     // delivery failed; the row stays for a later pass
  Gone,       // no pending row: another pass took it
};

struct Bounced {
  std::string accept_id;
  DsnResult dsn = DsnResult::Delivered;
  std::string dsn_error;  // for Failed
};
struct Raced {};
using BounceOutcome = std::variant<Bounced, NotFound, Leased, Raced>;

struct DsnPass {
  uint64_t delivered = 0;
  uint64_t failed = 0;   // left pending
  uint64_t dropped = 0;  // undecodable rows, senders who are not hosted
};

struct QueueItem {
  QueueEntry entry;
  uint64_t due = 0;  // the key's due time; for an entry in flight its lease expiry
  bool in_flight = false;
};

struct BroughtForward {
  uint64_t old_due = 0;  // 0 when it came from an expired lease
  std::string accept_id;
};
struct AlreadyClaimable {
  std::string accept_id;
};
using RetryOutcome = std::variant<BroughtForward, AlreadyClaimable, Leased, NotFound>;

class OutboundQueue {
 public:
  // host: the local machine's name.
  explicit OutboundQueue(fdb::Database db);

  const std::string& host() const { return host_; }
  void set_host(std::string host) { host_ = std::move(host); }
  fdb::Database& database() const { return db_; }

  // The entry due at now and its ledger row (kind 0, now), written together
  // by blind sets. StoreError (Fdb) when the database gives up.
  void enqueue(const QueueEntry& entry, uint64_t now) const;
  // A state pauses delivery on every node; nullopt resumes it.
  void set_paused(const std::optional<PauseState>& state) const;
  // The ledger kind of an accept id; nullopt when absent or not a ledger value.
  std::optional<store::AuditState> audit_state(std::string_view accept_id) const;

  // Takes the entry with this queue id, wherever it lies in the ready queue,
  // under a lease of 60 seconds. A claim whose commit landed although it was
  // reported unknown is recognised as its own.
  Claim claim_one(std::string_view qid, std::string_view worker, uint64_t now) const;
  // Applies one attempt's outcome to a claimed entry; true when the lease was
  // still the caller's and the outcome was applied.
  bool settle(const QueueEntry& entry, const DeliveryOutcome& outcome, uint64_t now) const;
  // Delivers up to `limit` pending notifications to their senders' INBOX.
  // A row that cannot be delivered is counted and left for a later pass.
  DsnPass process_dsn_due(const store::Store& store, const SenderLookup& lookup, uint64_t now, uint64_t limit) const;
  // The operator's forced bounce: claim, settle as permanent, deliver this
  // entry's own notification, then a pass over up to 8 other pending rows.
  BounceOutcome bounce(const store::Store& store, const SenderLookup& lookup, std::string_view qid,
                       std::string_view worker, std::string_view reason, uint64_t now) const;

  // Up to n entries of the ready queue and the in-flight set, in (due time,
  // queue id) order; each source is read until it has given n entries.
  std::vector<QueueItem> list(uint64_t n) const;
  // Every entry with this queue id, in flight or anywhere in the ready
  // queue, in the order of list().
  std::vector<QueueItem> find(std::string_view qid) const;
  std::optional<PauseState> paused() const;
  // Brings one entry forward to due now, wherever it lies; attempts unchanged.
  RetryOutcome retry_now(std::string_view qid, uint64_t now) const;

 private:
  // The ready row of a queue id: key and entry, found by paging the ready
  // queue with snapshot reads.
  std::optional<std::pair<std::string, QueueEntry>> find_ready(std::string_view qid) const;
  // Every ready row of a queue id, or the first one only.
  std::vector<std::pair<std::string, QueueEntry>> ready_rows(std::string_view qid, bool first_only) const;
  DsnResult deliver_dsn_row(const store::Store& store, const SenderLookup& lookup, const std::string& key,
                            const std::string& value, uint64_t now, std::string* error) const;

  std::string host_;
  mutable fdb::Database db_;
};

// The local machine's name ("localhost" when it has none).
std::string local_host_name();

// The settle rules: the delay of a deferral after `attempts` earlier ones.
uint64_t deferral_delay(uint32_t attempts);

}  // namespace tolvin::queue
