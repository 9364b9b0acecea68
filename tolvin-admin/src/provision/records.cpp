#include "tolvin/admin/provision/records.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::admin::provision {

std::string_view display_name(AccountStatus s) {
  switch (s) {
    case AccountStatus::Active: return "Active";
    case AccountStatus::Suspended: return "Suspended";
    case AccountStatus::Locked: return "Locked";
    case AccountStatus::Maintenance: return "Maintenance";
    case AccountStatus::Deleted: return "Deleted";
  }
  return "Active";
}

std::string MigrationRecord::pretty() const {
  // The compact text keeps the member order; ordered_json keeps it through dump.
  return core::json_terminal_safe(tolvin::json::parse_ordered(serialize()).dump(2));
}

}  // namespace tolvin::admin::provision
