#pragma once
// The queueing half of webhooks: registry changes write one delivery entry per
// interested endpoint in the transaction that makes the change; the
// platform's service sends them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::webhooks {

enum class EventKind {
  JobCompleted,
  AccountCreated,
  AccountDeleted,
  AccountStatusChanged,
  DomainCreated,
  DomainVerified,
  DomainDeleted,
};
// Variant names, used in delivery entries.
constexpr auto json_enum(tolvin::json::tag<EventKind>) {
  using enum EventKind;
  return tolvin::json::variants<EventKind>({{JobCompleted, "JobCompleted"},
                                            {AccountCreated, "AccountCreated"},
                                            {AccountDeleted, "AccountDeleted"},
                                            {AccountStatusChanged, "AccountStatusChanged"},
                                            {DomainCreated, "DomainCreated"},
                                            {DomainVerified, "DomainVerified"},
                                            {DomainDeleted, "DomainDeleted"}});
}
// "account.created" and the like, used in envelopes.
std::string_view wire_name(EventKind kind);

struct Endpoint {
  std::string id;
  std::string scope_kind;  // "platform", "tenant" or "domain"
  std::string scope_id;
  std::vector<EventKind> events;
  bool enabled = true;
};

struct EndpointSet {
  std::vector<Endpoint> endpoints;
  bool active = false;
};

struct Delivery {
  std::string id;
  std::string endpoint_id;
  EventKind event = EventKind::JobCompleted;
  std::string payload;
  uint32_t attempts = 0;
  uint64_t due_ms = 0;
  uint64_t lease_until_ms = 0;
  uint64_t occurred_ms = 0;
  tolvin::json::UnknownMembers unknown;  // members the service added, kept by a rewrite
  bool operator==(const Delivery&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = Delivery;
    return record("Delivery", required("id", &R::id), required("endpoint_id", &R::endpoint_id),
                  required("event", &R::event), required("payload", &R::payload), required("attempts", &R::attempts),
                  required("due_ms", &R::due_ms), required("lease_until_ms", &R::lease_until_ms),
                  required("occurred_ms", &R::occurred_ms));
  }
  static constexpr auto json_unknown() { return &Delivery::unknown; }
};

// Payloads longer than this are dropped, not queued.
inline constexpr std::size_t kMaxPayloadBytes = 65536;

// {"data":...,"event":wire name,"id":uuid,"occurredAt":...,"subject":{"id":...,"kind":...}}
std::string envelope(EventKind kind, std::string_view subject_kind, std::string_view subject_id, uint64_t at_ms,
                     nlohmann::json data);

bool wants(const Endpoint& ep, EventKind kind, std::string_view subject_kind, std::string_view subject_id);

class WebhookRegistry {
 public:
  // No endpoints and not active: every event is dropped until a set is given.
  WebhookRegistry();
  explicit WebhookRegistry(EndpointSet set);

  // Replaces the endpoint set as a whole; enqueues in progress keep the old one.
  void replace(EndpointSet set);

  // Adds one delivery per wanting endpoint to the caller's transaction and
  // returns their number. Never fails: drops are counted in WEBHOOK_DROPPED.
  std::size_t enqueue_in_txn(fdb::Transaction& tx, EventKind kind, std::string_view subject_kind,
                             std::string_view subject_id, std::string_view payload, uint64_t at_ms) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const EndpointSet> set_;
};

}  // namespace tolvin::admin::webhooks
