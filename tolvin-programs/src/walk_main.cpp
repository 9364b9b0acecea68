#include "tolvin/programs/walk_main.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tolvin::programs::walk_main {

using tolvin::backfill::walk::Options;
using tolvin::backfill::walk::usable_concurrency;

void declare_options(tolvin::core::CommandLine& line) {
  line.number("--concurrency");
  line.number("--chunk");
  line.number("--shard-bytes");
  line.flag("--dry-run");
}

Options read_options(const tolvin::core::Options& args, const Options& defaults) {
  constexpr uint64_t kLargestShard = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  Options o;
  o.concurrency = usable_concurrency(args.number_or("--concurrency", defaults.concurrency));
  o.chunk = std::max<uint64_t>(args.number_or("--chunk", defaults.chunk), 1);
  o.shard_bytes = static_cast<int64_t>(
      std::min(args.number_or("--shard-bytes", static_cast<uint64_t>(defaults.shard_bytes)), kLargestShard));
  o.dry_run = args.flag("--dry-run");
  return o;
}

}  // namespace tolvin::programs::walk_main
