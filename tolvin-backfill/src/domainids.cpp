#include "tolvin/backfill/domainids.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::backfill::domainids {

namespace domains = tolvin::admin::domains;
using tolvin::core::escape_controls;

int run(const domains::DomainRegistry& registry, bool dry_run, Stats& stats, std::FILE* lines) {
  // Page by page: each domain is read again in its own transaction, so the
  // run needs no one picture of the index, and an index of any size is read.
  const domains::DomainScan scan = registry.list_paged(kScanPage);
  stats.scanned = scan.records.size();
  for (const domains::DomainRecord& rec : scan.records) {
    // Names come from stored records: shown with control characters escaped.
    const std::string domain = escape_controls(rec.domain);
    if (!rec.domain_id.empty()) {
      ++stats.already;
      continue;
    }
    if (dry_run) {
      walk::write_line(lines, fmt::format("  would assign domainId to {} (tenant {})\n", domain,
                                          escape_controls(rec.tenant)));
      ++stats.assigned;
      continue;
    }
    try {
      const domains::IdAssignment a = registry.assign_missing_id(rec.domain, rec.tenant);
      // An entry gone since the scan stays gone.
      if (a.outcome == domains::IdOutcome::Gone) continue;
      ++stats.assigned;
      walk::write_line(lines, fmt::format("  {} -> domainId {}\n", domain, escape_controls(a.domain_id)));
    } catch (const tolvin::admin::provision::AdminError& e) {
      ++stats.errors;
      walk::write_line(lines, fmt::format("  ERROR {}: {}\n", domain, escape_controls(e.what())));
    }
  }
  walk::write_line(lines, fmt::format("done: {} domains scanned, {} assigned{}, {} already had an id, {} errors\n",
                                      stats.scanned, stats.assigned, dry_run ? " (dry-run)" : "", stats.already,
                                      stats.errors));
  return stats.errors == 0 ? 0 : 1;
}

int program(bool dry_run) {
  tolvin::fdb::Network network;
  auto db = std::make_shared<tolvin::fdb::Database>(tolvin::fdb::Database::open());
  const domains::DomainRegistry registry(db);
  Stats stats;
  if (run(registry, dry_run, stats) != 0) tolvin::core::exit_now(1);
  return 0;
}

}  // namespace tolvin::backfill::domainids
