#pragma once
// The account delete program's run on one account, named by any of its
// addresses: the account and what would be removed, then, only when the
// confirmation repeats its canonical address, the delete sequence with each
// stage's line. It writes its lines and gives the exit status.
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::admin::purge::account_delete {

struct Request {
  std::string address;                 // in canonical_form
  std::optional<std::string> confirm;  // in canonical_form; none: a dry run
  bool keep_address = false;           // leave the registry rows, fenced
};

// Trimmed of Unicode white space and lower-cased, as the registry makes
// addresses canonical.
std::string canonical_form(std::string_view text);

int run(const tolvin::store::Store& st, const provision::ProvisionRegistry& registry, const Request& request);

}  // namespace tolvin::admin::purge::account_delete
