#pragma once
// The spam program's subcommands on one tenant's corpus: report on it, prune
// rare features, rebuild it from the training marks, forget old
// correspondents. Each writes its lines and gives the exit status; nothing
// changes without `apply`.
#include <cstdint>
#include <string>

#include "tolvin/store/store.hpp"

namespace tolvin::admin::spam::ops {

enum class Command { Stats, Prune, Rebuild, Forget };

struct Plan {
  Command command = Command::Stats;
  std::string tenant;
  uint64_t min_corpus = 50;       // stats
  uint64_t min_total = 2;         // prune
  std::string account;            // forget: the canonical address
  uint64_t older_than_days = 730;  // forget
  bool apply = false;
};

// Reports on the corpus, then runs the subcommand; rebuild opens a second
// handle of the cell for the registry.
int run(const tolvin::store::Store& st, const Plan& plan);

}  // namespace tolvin::admin::spam::ops
