#pragma once
// The registry of cells, the domain-to-cell bindings, short write-pauses of a
// domain, and the local fence that refuses to claim domains on a stale map.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::cells {

enum class CellStatus { Active = 0, Draining = 1, Down = 2 };
constexpr auto json_enum(tolvin::json::tag<CellStatus>) {
  using enum CellStatus;
  return tolvin::json::variants<CellStatus>({{Active, "active"}, {Draining, "draining"}, {Down, "down"}});
}
// "Active", "Draining", "Down".
std::string_view display_name(CellStatus s);

struct CellRecord {
  std::string id;
  CellStatus status = CellStatus::Active;
  std::string smtp;
  std::string https;
  std::string imap;
  std::string pop3;
  std::string sieve;
  std::string download;
  uint64_t mailboxes = 0;
  uint64_t capacity = 0;
  uint64_t updated_ms = 0;
  tolvin::json::UnknownMembers unknown;  // members of a newer writer, kept by a rewrite
  bool operator==(const CellRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = CellRecord;
    return record("CellRecord", required("id", &R::id), required("status", &R::status),
                  defaulted("smtp", &R::smtp), defaulted("https", &R::https), defaulted("imap", &R::imap),
                  defaulted("pop3", &R::pop3), defaulted("sieve", &R::sieve), defaulted("download", &R::download),
                  defaulted("mailboxes", &R::mailboxes), defaulted("capacity", &R::capacity),
                  defaulted("updated_ms", &R::updated_ms));
  }
  static constexpr auto json_unknown() { return &CellRecord::unknown; }
};

struct Binding {
  std::string tenant;
  std::string cell;
  uint64_t epoch = 0;
  uint64_t updated_ms = 0;
  bool deleted = false;
  tolvin::json::UnknownMembers unknown;  // kept from the binding a write follows
  bool operator==(const Binding&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = Binding;
    return record("Binding", required("tenant", &R::tenant), required("cell", &R::cell),
                  required("epoch", &R::epoch), defaulted("updated_ms", &R::updated_ms),
                  defaulted("deleted", &R::deleted));
  }
  static constexpr auto json_unknown() { return &Binding::unknown; }
};

struct PauseRecord {
  std::string domain;
  uint64_t until_ms = 0;
  uint64_t set_at_ms = 0;
  std::string reason;
  bool operator==(const PauseRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = PauseRecord;
    return record("PauseRecord", required("domain", &R::domain), required("until_ms", &R::until_ms),
                  required("set_at_ms", &R::set_at_ms), required("reason", &R::reason));
  }
};

// The local view of the cell map; fields are read and written one by one.
struct FenceState {
  std::atomic<uint64_t> peers{0};
  std::atomic<uint64_t> last_sync_ms{0};  // 0: no synchronization seen
  std::atomic<bool> known{false};

  void update(uint64_t peer_count, bool sync_known, uint64_t sync_ms);
};

struct FencedDomain {
  std::string domain;
  std::string cell;
  uint64_t epoch = 0;
  bool operator==(const FencedDomain&) const = default;
};

struct FenceReport {
  std::optional<uint64_t> map_age_ms;
  std::vector<FencedDomain> fenced;  // in input order
  uint64_t checked = 0;
  uint64_t peers = 0;
  bool never_synced = false;
};

// The routing decisions; NeverSynced and Stale are also the fence's refusals.
namespace route {
struct Local {};
struct Remote {
  CellRecord cell;
};
struct RemoteDown {
  CellRecord cell;
};
struct Unknown {};
struct Paused {
  uint64_t until_ms = 0;
};
struct NeverSynced {
  uint64_t limit_ms = 0;
};
struct Stale {
  uint64_t age_ms = 0;
  uint64_t limit_ms = 0;
};
}  // namespace route

using DomainRoute = std::variant<route::Local, route::Remote, route::RemoteDown, route::Unknown, route::Paused,
                                 route::NeverSynced, route::Stale>;
using StaleFence = std::variant<route::NeverSynced, route::Stale>;

// The system clock in whole Unix milliseconds; 0 before 1970.
uint64_t now_ms();

// Nothing, or AdminError Invalid.
void validate_cell_id(std::string_view id);

// Longest write-pause accepted, in milliseconds.
inline constexpr uint64_t kMaxPauseMs = 300'000;
// Rows a listing reads at most.
inline constexpr int kListLimit = 10'000;

class CellRegistry {
 public:
  // No I/O, cannot fail.
  CellRegistry(fdb::Database database, std::string cell);

  std::string cell_id;
  std::shared_ptr<fdb::Database> db;
  std::shared_ptr<FenceState> fence;
  uint64_t serving_staleness_ms = 21'600'000;  // 0 turns the fence off
  // The time source of every operation (tests replace it).
  std::function<uint64_t()> clock = &now_ms;

  std::vector<CellRecord> list_cells() const;
  std::optional<CellRecord> get_cell(std::string_view id) const;
  CellRecord put_cell(CellRecord record) const;
  CellRecord merge_cell_record(CellRecord record) const;
  // The stored record of the id (a new active one with nothing set when none
  // decodes), changed by `overlay`, stamped and written back in the
  // transaction that read it: a figure another writer keeps meanwhile, such
  // as `mailboxes`, is not lost. Invalid for an id validate_cell_id refuses.
  CellRecord update_cell(std::string_view id, const std::function<void(CellRecord&)>& overlay) const;

  std::optional<std::string> domain_binding_raw(std::string_view domain) const;
  std::optional<Binding> domain_binding(std::string_view domain) const;
  Binding bind_domain(std::string_view domain, std::string_view cell) const;
  // bind_domain, with `also` run in the same transaction (every attempt), so
  // that a record of the binding commits with it or not at all.
  Binding bind_domain(std::string_view domain, std::string_view cell,
                      const std::function<void(fdb::Transaction&)>& also) const;
  Binding unbind_domain(std::string_view domain) const;

  PauseRecord pause_domain(std::string_view domain, uint64_t until_ms, std::string_view reason) const;
  void resume_domain(std::string_view domain) const;
  // Lifts the domain's pause only when it carries this reason (trimmed), in
  // one transaction; a pause with another reason stays. False while such a
  // pause is in force (unexpired), true otherwise.
  bool resume_domain_if(std::string_view domain, std::string_view reason) const;
  std::optional<PauseRecord> domain_pause(std::string_view domain) const;
  std::vector<PauseRecord> list_pauses() const;

  std::optional<uint64_t> map_age_ms() const;
  FenceReport audit_local_ownership(const std::vector<std::string>& domains) const;
  DomainRoute route_for_domain(std::string_view domain) const;
  std::optional<StaleFence> guard_local() const;
};

}  // namespace tolvin::admin::cells
