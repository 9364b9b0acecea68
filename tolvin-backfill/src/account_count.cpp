#include "tolvin/backfill/account_count.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::backfill::account_count {

void run(const tolvin::admin::ProvisionRegistry& registry, bool dry_run, std::FILE* out) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t count = registry.count_accounts_by_index();
  if (dry_run) {
    const std::optional<uint64_t> stored = registry.account_count();
    std::string value = stored ? std::to_string(*stored) : "unknown";
    std::string note = !stored ? "absent or negative"
                       : *stored == count
                           ? "in agreement"
                           : "off by " + std::to_string(*stored > count ? *stored - count : count - *stored);
    walk::write_line(out, fmt::format("dry run: {} account(s) in the index; stored counter reads {} ({}); nothing "
                                      "written\n",
                                      count, value, note));
    return;
  }
  // Changes other writers make to the counter during the count are
  // overwritten: the counter is exact when no account comes or goes meanwhile.
  const std::optional<int64_t> was = registry.recount_accounts(count);
  char secs[64];
  std::snprintf(secs, sizeof secs, "%.1f",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  walk::write_line(out, fmt::format("counted {} account(s) in {}s; stored /prov/stats/accounts (was {})\n", count,
                                    secs, was ? std::to_string(*was) : "absent"));
}

int program(bool dry_run) {
  tolvin::fdb::Network network;
  const tolvin::admin::ProvisionRegistry registry(tolvin::fdb::Database::open());
  run(registry, dry_run);
  return 0;
}

}  // namespace tolvin::backfill::account_count
