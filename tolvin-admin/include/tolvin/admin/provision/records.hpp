#pragma once
// The registry's central JSON records. Member names, order and read rules are
// the format shared with the platform's service.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/settings.hpp"
#include "tolvin/core/jsonrec.hpp"

namespace tolvin::admin::provision {

enum class MigrationPhase { Pending, Migrating, Dual, Cutover, RolledBack };
constexpr auto json_enum(tolvin::json::tag<MigrationPhase>) {
  using enum MigrationPhase;
  return tolvin::json::variants<MigrationPhase>(
      {{Pending, "pending"}, {Migrating, "migrating"}, {Dual, "dual"}, {Cutover, "cutover"}, {RolledBack, "rolled_back"}});
}

// The relay state the delivery frontends read while an address is migrated.
struct Coexistence {
  MigrationPhase phase = MigrationPhase::Pending;
  std::string relay_to;
  std::string relay_host;
  bool operator==(const Coexistence&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("Coexistence", required("phase", &Coexistence::phase), defaulted("relayTo", &Coexistence::relay_to),
                  defaulted("relayHost", &Coexistence::relay_host));
  }
};

enum class AccountStatus { Active, Suspended, Locked, Maintenance, Deleted };
constexpr auto json_enum(tolvin::json::tag<AccountStatus>) {
  using enum AccountStatus;
  return tolvin::json::variants<AccountStatus>({{Active, "active"},
                                                {Suspended, "suspended"},
                                                {Locked, "locked"},
                                                {Maintenance, "maintenance"},
                                                {Deleted, "deleted"}});
}
// "Active", "Suspended", ...: the status's display text.
std::string_view display_name(AccountStatus s);

enum class TenantStatus { Active, Suspended, Deprovisioning };
constexpr auto json_enum(tolvin::json::tag<TenantStatus>) {
  using enum TenantStatus;
  return tolvin::json::variants<TenantStatus>(
      {{Active, "active"}, {Suspended, "suspended"}, {Deprovisioning, "deprovisioning"}});
}

struct AccountRecord {
  std::string id;
  std::string tenant_id;
  std::string address;  // canonical (lower-case); the account segment of its keys
  std::string domain;
  std::string domain_id;
  std::string display_name;
  AccountStatus status = AccountStatus::Active;
  uint64_t quota_bytes = 0;
  std::vector<std::string> aliases;
  uint64_t created_at_secs = 0;
  std::string created_at;
  std::optional<Coexistence> coexistence;
  settings::SettingsMap settings;
  // Members of a newer record shape, kept through a rewrite.
  tolvin::json::UnknownMembers unknown;
  bool operator==(const AccountRecord&) const = default;

  static constexpr auto json_unknown() { return &AccountRecord::unknown; }

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = AccountRecord;
    return record("AccountRecord", required("id", &R::id), required("tenantId", &R::tenant_id),
                  required("address", &R::address), required("domain", &R::domain),
                  defaulted("domainId", &R::domain_id), defaulted("displayName", &R::display_name),
                  required("status", &R::status), defaulted("quotaBytes", &R::quota_bytes),
                  defaulted("aliases", &R::aliases), defaulted("createdAtSecs", &R::created_at_secs),
                  defaulted("createdAt", &R::created_at), omit_empty("coexistence", &R::coexistence),
                  omit_empty("settings", &R::settings));
  }
  std::string serialize() const { return tolvin::json::write(*this); }
};

// A second-factor enrolment as the service writes it. The secret is read
// only so that a record without one does not decode; it is never shown.
struct TotpRecord {
  std::string secret_b32;
  bool confirmed = false;
  uint64_t last_step = 0;
  uint64_t created_at_secs = 0;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = TotpRecord;
    return record("TotpRecord", required("secret_b32", &R::secret_b32), defaulted("confirmed", &R::confirmed),
                  defaulted("last_step", &R::last_step), required("created_at_secs", &R::created_at_secs));
  }
};

// The address an account's owner gave for recovery, and whether it was proved.
struct RecoveryRecord {
  std::string address;
  bool verified = false;
  bool operator==(const RecoveryRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("RecoveryRecord", required("address", &RecoveryRecord::address),
                  required("verified", &RecoveryRecord::verified));
  }
};

struct TenantRecord {
  std::string id;
  std::string name;
  TenantStatus status = TenantStatus::Active;
  std::string plan_id;
  std::string home_cell;
  uint64_t created_at_secs = 0;
  std::string created_at;
  bool operator==(const TenantRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = TenantRecord;
    return record("TenantRecord", required("id", &R::id), required("name", &R::name), required("status", &R::status),
                  required("planId", &R::plan_id), required("homeCell", &R::home_cell),
                  defaulted("createdAtSecs", &R::created_at_secs), defaulted("createdAt", &R::created_at));
  }
  std::string serialize() const { return tolvin::json::write(*this); }
};

struct MigrationEvent {
  MigrationPhase phase = MigrationPhase::Pending;
  uint64_t at_secs = 0;
  std::string at;
  std::string note;
  bool operator==(const MigrationEvent&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = MigrationEvent;
    return record("MigrationEvent", required("phase", &R::phase), required("atSecs", &R::at_secs),
                  required("at", &R::at), defaulted("note", &R::note));
  }
};

struct MigrationRecord {
  std::string address;
  std::string tenant_id;
  std::string account_id;
  MigrationPhase phase = MigrationPhase::Pending;
  std::string relay_to;
  std::string relay_host;
  std::string source_host;
  std::string source_user;
  uint64_t watermark_modseq = 0;
  uint64_t replayed_through_modseq = 0;
  uint64_t updated_at_secs = 0;
  std::string updated_at;
  std::vector<MigrationEvent> history;
  tolvin::json::UnknownMembers unknown;  // kept through a rewrite
  bool operator==(const MigrationRecord&) const = default;

  static constexpr auto json_unknown() { return &MigrationRecord::unknown; }

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = MigrationRecord;
    return record("MigrationRecord", required("address", &R::address), defaulted("tenantId", &R::tenant_id),
                  defaulted("accountId", &R::account_id), required("phase", &R::phase),
                  defaulted("relayTo", &R::relay_to), defaulted("relayHost", &R::relay_host),
                  defaulted("sourceHost", &R::source_host), defaulted("sourceUser", &R::source_user),
                  defaulted("watermarkModseq", &R::watermark_modseq),
                  defaulted("replayedThroughModseq", &R::replayed_through_modseq),
                  defaulted("updatedAtSecs", &R::updated_at_secs), defaulted("updatedAt", &R::updated_at),
                  defaulted("history", &R::history));
  }
  std::string serialize() const { return tolvin::json::write(*this); }
  // Indented form for people: two blanks a level, one member a line.
  std::string pretty() const;
};

}  // namespace tolvin::admin::provision
