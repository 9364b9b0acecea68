#pragma once
// The handle on a cell's outbound queue. Every operation is one retried
// transaction and takes the caller's clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/records.hpp"
#include "tolvin/store/codec.hpp"

namespace tolvin::queue {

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

 private:
  std::string host_;
  mutable fdb::Database db_;
};

// The local machine's name ("localhost" when it has none).
std::string local_host_name();

}  // namespace tolvin::queue
