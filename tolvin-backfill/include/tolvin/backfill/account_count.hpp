#pragma once
// tolvin-backfill-account-count: sets the global account counter to the
// number of accounts in the account-id index.
#include <cstdio>

#include "tolvin/admin/provision/registry.hpp"

namespace tolvin::backfill::account_count {

// Counts, then reports (dry run) or overwrites the counter, printing its one
// line to `out`. Registry errors escape.
void run(const tolvin::admin::ProvisionRegistry& registry, bool dry_run, std::FILE* out = stdout);

// The program after its command line: start-up, run() and the exit.
int program(bool dry_run);

}  // namespace tolvin::backfill::account_count
