#pragma once
// The invitation program's subcommands: issue, list, show and revoke
// invitations, and the local parts a signup can never claim. Each writes
// its lines and gives the exit status.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/core/prompt.hpp"

namespace tolvin::admin::invite::ops {

struct NewPlan {
  std::string domain;                 // trimmed and lower-cased
  std::optional<std::string> tenant;  // none: the domain's own
  uint32_t uses = 1;
  uint64_t days = 14;  // 0: never expires
  uint64_t quota_bytes = 0;
  std::string note;
};
struct ListPlan {};
struct ShowPlan {
  bool by_id = false;
  std::string id;                  // by id: trimmed and lower-cased
  tolvin::core::SecretBytes code;  // by code: as typed
};
struct RevokePlan {
  bool by_id = false;
  std::string id;                  // by id: trimmed and lower-cased
  tolvin::core::SecretBytes code;  // by code: as typed
};
using Plan = std::variant<NewPlan, ListPlan, ShowPlan, RevokePlan>;

inline constexpr uint64_t kMiB = 1'048'576;

// The expiry of an invitation made at `now` for `days` days; nothing when it
// would not fit in the record's signed seconds.
std::optional<int64_t> expiry(int64_t now, uint64_t days);

int run(const ProvisionRegistry& registry, const Plan& plan);

// Writes the local parts a signup can never claim.
void print_reserved();

}  // namespace tolvin::admin::invite::ops
