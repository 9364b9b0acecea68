#pragma once
// The usage metering programs: tolvin-usage-sample (one stock sample per
// tenant for a day), tolvin-usage-rollup (a finished month frozen once per
// tenant) and tolvin-usage (a tenant's day meters as a table). Each body
// takes its handles and streams, so that it can run over any database.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tolvin/admin/domain.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::usage {

// Days since 1970-01-01 (UTC) by the system clock; 0 before 1970.
uint64_t today();

namespace sample {
struct Options {
  bool dry_run = false;
  std::optional<uint64_t> day;  // none: today
};
int run(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry,
        const tolvin::admin::domains::DomainRegistry& domains, const Options& o, uint64_t today, std::FILE* out,
        std::FILE* err);
// The program after its command line: the database network, a runtime and run().
int program(const Options& o);
}  // namespace sample

namespace rollup {
inline constexpr std::string_view kTarget = "tolvin_usage_rollup";
struct Options {
  std::optional<std::string> period;
  uint64_t grace_days = 2;  // 0 to 28
  bool dry_run = false;
};
// Whether a --period text names a month ("2024-05", "2024-+5").
bool is_month(std::string_view period);
int run(const tolvin::store::Store& store, const tolvin::admin::ProvisionRegistry& registry, const Options& o,
        uint64_t today, std::FILE* out, std::FILE* err);
int program(const Options& o);
}  // namespace rollup

namespace report {
struct Options {
  std::optional<std::string> tenant;
  std::optional<std::string> address;
  uint64_t days = 30;  // 1 to 400
};
// The tenant id the options name: --tenant as given, else the tenant of the
// account behind --address. None after its error line was written to `err`.
std::optional<std::string> settle_tenant(const Options& o, const tolvin::admin::ProvisionRegistry* registry,
                                         std::FILE* err);
int run(const tolvin::store::Store& store, const std::string& tenant, uint64_t days, uint64_t today, std::FILE* out,
        std::FILE* err);
int program(const Options& o);
}  // namespace report

}  // namespace tolvin::usage
