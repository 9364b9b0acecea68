/*
 * Declares the walk's options on a command line the caller owns and reads the parsed values back
 * into walk::Options, taking the presets from the declaration.
 */
#include "tolvin/programs/walk_main.hpp"

#include <cstdint>
#include <limits>

namespace tolvin::programs::walk_main {

using tolvin::backfill::walk::Options;

void declare_options(tolvin::core::CommandLine& line, const Options& defaults) {
  // shard_bytes is signed but parsed as uint64_t, so 18446744073709551615 is clamped to
  // 9223372036854775807 and the cast in read_options cannot give a negative size.
  constexpr uint64_t kLargestShard = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  line.number("--concurrency").preset_number(defaults.concurrency).clamped(1, tolvin::backfill::walk::kMaxConcurrency);
  line.number("--chunk").preset_number(defaults.chunk).clamped(1, std::numeric_limits<uint64_t>::max());
  line.number("--shard-bytes").preset_number(static_cast<uint64_t>(defaults.shard_bytes)).clamped(0, kLargestShard);
  line.flag("--dry-run");
}

Options read_options(const tolvin::core::Options& args) {
  Options o;
  o.concurrency = args.number_or_default("--concurrency");
  o.chunk = args.number_or_default("--chunk");
  o.shard_bytes = static_cast<int64_t>(args.number_or_default("--shard-bytes"));
  o.dry_run = args.flag("--dry-run");
  return o;
}

}  // namespace tolvin::programs::walk_main
