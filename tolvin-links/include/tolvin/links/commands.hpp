#pragma once
// The link operations program's commands: list, show, audit, revoke and
// revoke-all, each writing its lines and giving the exit status.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "tolvin/links/ops.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::links::commands {

// A link named by its token (hashed; none when the input held no token) or
// by a hex prefix of its id.
struct TokenSelector {
  std::optional<LinkId> id;
};
struct PrefixSelector {
  std::string prefix;
};
using Selector = std::variant<TokenSelector, PrefixSelector>;

struct ListPlan {
  std::string tenant;
  std::optional<std::string> account;  // one sender's links, from their own index
  std::optional<std::string> state;    // a state name the listing keeps
  uint64_t bound = 200;
};
struct ShowPlan {
  Selector selector;
};
struct AuditPlan {
  Selector selector;
};
struct RevokePlan {
  Selector selector;
  bool apply = false;
};
struct RevokeAllPlan {
  std::string tenant;
  std::string account;
  uint64_t bound = 200;
  bool apply = false;
};
using Plan = std::variant<ListPlan, ShowPlan, AuditPlan, RevokePlan, RevokeAllPlan>;

int run(const store::Store& store, const Plan& plan);

}  // namespace tolvin::links::commands
