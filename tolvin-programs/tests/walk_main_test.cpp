// The walk's options of the backfills' mains, read into the walk's settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/args.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/programs/walk_main.hpp"

namespace {

namespace walk = tolvin::backfill::walk;
namespace walk_main = tolvin::programs::walk_main;

TEST(WalkOptions, NumbersReadWholeThenBroughtWithinBounds) {
  tolvin::core::CommandLine line("usage\n");
  walk::Options defaults;
  // Set apart from the others to show that the caller's defaults become the presets; 8 and
  // 67108864 (64 MiB) come from walk::Options itself.
  defaults.concurrency = 16;
  walk_main::declare_options(line, defaults);
  const walk::Options d = walk_main::read_options(line.parse(std::vector<std::string>{}));
  EXPECT_EQ(d.concurrency, 16u);
  EXPECT_EQ(d.chunk, 8u);
  EXPECT_EQ(d.shard_bytes, 67108864);
  EXPECT_FALSE(d.dry_run);
  // Readable numbers out of bounds move to the nearest bound and are not refused: chunk 0 becomes
  // 1, and 2^64 - 1 shard bytes become INT64_MAX.
  const walk::Options o =
      walk_main::read_options(line.parse({"--concurrency", "99999", "--chunk", "0", "--shard-bytes", "18446744073709551615",
                                     "--dry-run"}));
  EXPECT_EQ(o.concurrency, walk::kMaxConcurrency);
  EXPECT_EQ(o.chunk, 1u);
  EXPECT_EQ(o.shard_bytes, INT64_MAX);
  EXPECT_TRUE(o.dry_run);
  // A leading plus sign is accepted, unlike the minus sign below.
  EXPECT_EQ(walk_main::read_options(line.parse({"--concurrency", "0", "--chunk", "+4"})).concurrency, 1u);
  // Clamping does not rescue what fails to read as a uint64_t: a minus sign, an exponent or 2^64
  // itself. A missing value, a repeated option and an unknown name are refused as well.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--concurrency", "-1"},
                                                                {"--chunk", "1e3"},
                                                                {"--shard-bytes", "18446744073709551616"},
                                                                {"--chunk"},
                                                                {"--chunk", "4", "--chunk", "9"},
                                                                {"--chunks", "4"}})
    EXPECT_THROW(line.parse(bad), tolvin::core::Usage) << bad[0];
}

}  // namespace
