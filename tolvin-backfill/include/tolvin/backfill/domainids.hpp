#pragma once
// tolvin-backfill-domainids: gives every hosted domain without an identifier one.
#include <cstdint>
#include <cstdio>

#include "tolvin/admin/domain.hpp"

namespace tolvin::backfill::domainids {

// Rows of the domain index read per transaction.
inline constexpr std::size_t kScanPage = 1000;

struct Stats {
  uint64_t scanned = 0;
  uint64_t assigned = 0;
  uint64_t already = 0;
  uint64_t errors = 0;
};

// Reads the index page by page, then gives each domain without an identifier
// one in a transaction of its own (in a dry run only names it), printing its
// lines and the summary to `lines`. Returns the exit status (1 when a domain
// failed). A failed scan throws the registry's error.
int run(const tolvin::admin::domains::DomainRegistry& registry, bool dry_run, Stats& stats,
        std::FILE* lines = stderr);

// The program after its command line: start-up, run() and the exit.
int program(bool dry_run);

}  // namespace tolvin::backfill::domainids
