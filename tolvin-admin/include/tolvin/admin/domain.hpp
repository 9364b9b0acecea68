#pragma once
// Hosted mail domains: one record per domain, stored under the global index,
// the owning tenant's row and the identifier index, always with equal bytes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/provision/error.hpp"
#include "tolvin/admin/settings.hpp"
#include "tolvin/admin/webhooks.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::admin::domains {

enum class DomainAtRest { Optional = 0, Required = 1 };
constexpr auto json_enum(tolvin::json::tag<DomainAtRest>) {
  using enum DomainAtRest;
  return tolvin::json::variants<DomainAtRest>({{Optional, "optional"}, {Required, "required"}});
}

// Written only when internal, so it has its own codec (enumerations are
// never "empty" to the generic writer).
enum class DnsMode { External = 0, Internal = 1 };

enum class OperatorStatus { Disabled = 0 };
constexpr auto json_enum(tolvin::json::tag<OperatorStatus>) {
  using enum OperatorStatus;
  return tolvin::json::variants<OperatorStatus>({{Disabled, "disabled"}});
}

}  // namespace tolvin::admin::domains

namespace tolvin::json {
template <>
struct Codec<tolvin::admin::domains::DnsMode> {
  static tolvin::admin::domains::DnsMode from_json(const nlohmann::json& j);
  static void write(std::string& out, const tolvin::admin::domains::DnsMode& v);
  static bool empty(const tolvin::admin::domains::DnsMode& v) {
    return v == tolvin::admin::domains::DnsMode::External;
  }
};
}  // namespace tolvin::json

namespace tolvin::admin::domains {

struct DkimPublished {
  std::string selector;
  uint64_t verified_at = 0;
  bool operator==(const DkimPublished&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = DkimPublished;
    return record("DkimPublished", required("selector", &R::selector), required("verified_at", &R::verified_at));
  }
};

struct DomainRecord {
  std::string domain_id;
  std::string domain;
  std::string tenant;
  std::vector<std::string> selectors;
  std::string active_selector;
  std::optional<DkimPublished> dkim_published;
  uint64_t created_at = 0;
  DomainAtRest at_rest = DomainAtRest::Optional;
  settings::SettingsMap settings;
  DnsMode dns_mode = DnsMode::External;
  std::optional<OperatorStatus> status_override;
  tolvin::json::UnknownMembers unknown;  // members of a newer shape, kept by upsert
  bool operator==(const DomainRecord&) const = default;

  static constexpr auto json_unknown() { return &DomainRecord::unknown; }

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = DomainRecord;
    return record("DomainRecord", defaulted("domainId", &R::domain_id), required("domain", &R::domain),
                  required("tenant", &R::tenant), defaulted("selectors", &R::selectors),
                  omit_empty("active_selector", &R::active_selector), omit_empty("dkim_published", &R::dkim_published),
                  defaulted("created_at", &R::created_at), defaulted("atRest", &R::at_rest),
                  omit_empty("settings", &R::settings), omit_empty("dnsMode", &R::dns_mode),
                  omit_empty("statusOverride", &R::status_override));
  }
};

struct DomainScan {
  std::vector<DomainRecord> records;  // key order
  uint64_t undecodable = 0;           // rows whose value did not decode
  bool truncated = false;             // the limit was reached while rows remained
};

// What assign_missing_id found and did.
enum class IdOutcome {
  Assigned,  // a new identifier was written
  Present,   // the entry had an identifier by then (another writer's, or an earlier attempt's)
  Gone,      // no entry, or one that no longer reads as a record: nothing written
};
struct IdAssignment {
  IdOutcome outcome = IdOutcome::Gone;
  std::string domain_id;  // empty when Gone
};

class DomainRegistry {
 public:
  explicit DomainRegistry(std::shared_ptr<fdb::Database> db,
                          std::shared_ptr<const webhooks::WebhookRegistry> webhooks = nullptr);

  DomainScan list(uint64_t limit) const;
  // Every chunk is read in one transaction: one consistent version.
  DomainScan scan(std::string_view begin, std::string_view end, uint64_t limit) const;
  // The name is used as given (callers lower-case it).
  std::optional<DomainRecord> get_by_name(std::string_view domain) const;
  // Returns the record as written. An empty tenant is refused (Invalid):
  // writing it would detach the domain from its owner.
  DomainRecord upsert(DomainRecord record) const;
  // The whole index in key order, `page_rows` rows per transaction: no one
  // picture of it, but an index of any size is read.
  DomainScan list_paged(std::size_t page_rows) const;
  // Gives the domain an identifier when its index entry has none, in one
  // transaction that builds the record from the entry it reads: only
  // "domainId" is set (and "created_at" when 0); every other member is kept
  // as stored, unknown ones included (after the known ones). An entry owned by
  // a tenant other than `tenant` is refused with the upsert's re-key refusal
  // (Fdb), an entry with an empty tenant as upsert refuses it (Invalid).
  IdAssignment assign_missing_id(std::string_view domain, std::string_view tenant) const;
  // Check and removal share one transaction, so no upsert slips in between.
  void remove(std::string_view tenant, std::string_view domain) const;

 private:
  std::shared_ptr<fdb::Database> db_;
  std::shared_ptr<const webhooks::WebhookRegistry> webhooks_;
};

}  // namespace tolvin::admin::domains
