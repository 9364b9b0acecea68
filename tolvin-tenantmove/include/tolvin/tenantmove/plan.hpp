#pragma once
// The inventory of a tenant on the source cell before anything moves: what
// moves, what blocks the move and what stays behind, and the listings of the
// tenant's accounts, domains and point keys that the rounds use.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/tenantmove/keys.hpp"

namespace tolvin::tenantmove::plan {

struct Residue {
  std::string what;
  std::string why;
  uint64_t count = 0;  // 0: not counted
  bool operator==(const Residue&) const = default;
};

struct Plan {
  std::string tenant;
  std::vector<std::string> domains;   // as the domain index lists them
  std::vector<std::string> accounts;  // addresses
  std::vector<Residue> residue;
  std::vector<std::string> blockers;
  uint64_t bodies = 0;    // distinct bodies the tenant's rows hold
  uint64_t messages = 0;  // message records that name a body
};

// Reads the source cell only.
Plan survey(fdb::Database& src_db, const admin::ProvisionRegistry& prov, std::string_view tenant);

// The plan as the survey phase prints it; the phase's exit status.
int print(const Plan& plan, std::string_view src_cell, std::string_view dst_cell);

// Keeps each key once, in the order of its first offer.
class KeyCollector {
 public:
  void offer(std::string key);
  const std::vector<std::string>& keys() const { return keys_; }
  std::vector<std::string> take() { return std::move(keys_); }

 private:
  std::set<std::string> seen_;
  std::vector<std::string> keys_;
};

// Every account record of the tenant, page after page (the registry serves
// at most 200 a page), until a page comes back without a continuation.
void for_each_account(const admin::ProvisionRegistry& prov, std::string_view tenant, uint32_t page,
                      const std::function<void(const admin::provision::AccountRecord&)>& visit);

// The cell's domain records in index order, read page by page, each page in
// a transaction of its own; records that do not decode are skipped.
std::vector<admin::domains::DomainRecord> list_domains(fdb::Database& db);

// Per account: its app passwords, TOTP recovery codes and Sieve scripts.
std::vector<KeyRange> enumerate_account_ranges(const admin::ProvisionRegistry& prov, std::string_view tenant);

// The tenant's keys in the cell-wide tables: its tenant record and name entry,
// each account's address, alias, id, credential, recovery, TOTP, failed-login,
// migration and Sieve rows, its domains' index and id rows, and the due rows
// of its staged uploads.
std::vector<std::string> enumerate_global_keys(fdb::Database& src_db, const admin::ProvisionRegistry& prov,
                                               std::string_view tenant);

}  // namespace tolvin::tenantmove::plan
