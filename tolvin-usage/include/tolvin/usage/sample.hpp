#pragma once
// The daily stock samples that usage billing rests on: per tenant its
// accounts, active accounts, mailboxes, logical storage bytes and domains,
// stored under the tenant and the day number. A sample that could not see
// everything is stored with complete false, never left out.
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/meter.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::usage::sampler {

inline constexpr std::string_view kTarget = "tolvind::usagesample";

struct SampleSummary {
  uint64_t sampled = 0;     // stored (dry run: printed)
  uint64_t incomplete = 0;  // taken with complete false, stored or not
  uint64_t failed = 0;      // not taken, or not stored
  bool operator==(const SampleSummary&) const = default;
};

struct Limits {
  uint32_t tenant_page = 200;
  uint32_t account_page = 1000;  // the registry serves at most 200
  uint64_t mailbox_names = 10'000;
  uint64_t account_bound = 2'000'000;
  std::size_t domain_page_rows = 1000;
};

// The sampler's error text: a listing that could not be read.
struct SampleFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The domains of the global domain index per tenant id (byte for byte), read
// once, page by page; or why the index could not be read.
struct DomainCounts {
  std::map<std::string, uint64_t, std::less<>> per_tenant;
  std::optional<std::string> error;
  static DomainCounts read(const tolvin::admin::domains::DomainRegistry& domains, std::size_t page_rows);
};

// One tenant's sample. SampleFailed ("list accounts: ...") when a page of its
// accounts cannot be read; every other failed read makes it incomplete.
tolvin::store::meter::StockSample sample_tenant(const tolvin::store::Store& store,
                                                const tolvin::admin::ProvisionRegistry& registry,
                                                const DomainCounts& domains, std::string_view tenant,
                                                const Limits& limits = {});

// Every tenant's sample stored under `day` (dry run: printed to `out`).
// SampleFailed ("list tenants: ...") when a page of tenants cannot be read.
SampleSummary sample_all(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry,
                         const tolvin::admin::domains::DomainRegistry& domains, uint64_t day, bool dry_run,
                         std::FILE* out = stdout, const Limits& limits = {});

}  // namespace tolvin::usage::sampler
