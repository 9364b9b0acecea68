// UTC days of Unix time, checked against GNU date.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"
#include "tolvin/core/civil.hpp"

namespace {

using tolvin::core::civil::day_of;

TEST(Civil, DaysOfKnownInstants) {
  EXPECT_EQ(day_of(0), "1970-01-01");
  EXPECT_EQ(day_of(86399), "1970-01-01");
  EXPECT_EQ(day_of(86400), "1970-01-02");
  EXPECT_EQ(day_of(951782400), "2000-02-29");
  EXPECT_EQ(day_of(253402300799), "9999-12-31");
  EXPECT_EQ(day_of(253402300800), "10000-01-01");
}

TEST(Civil, RandomInstantsAgreeWithGnuDate) {
  std::mt19937_64 rng(20240401);
  std::vector<uint64_t> secs = {68169599, 68169600, 946684799, 946684800, 4107542400, 4107542399};
  // Up to about the year 36,000, and many around month and year ends.
  std::uniform_int_distribution<uint64_t> any(0, uint64_t{1} << 40);
  std::uniform_int_distribution<uint64_t> near(0, 300000);
  for (int i = 0; i < 2000; ++i) secs.push_back(any(rng));
  for (int i = 0; i < 500; ++i) {
    uint64_t day = any(rng) / 86400 * 86400;
    secs.push_back(day + near(rng) % 86400);
    secs.push_back(day > 0 ? day - 1 : 0);
  }
  tolvin::test_support::TempDir dir;
  std::ostringstream input;
  for (uint64_t s : secs) input << "@" << s << "\n";
  const std::string file = dir / "instants";
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  const std::string text = input.str();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  auto r = tolvin::test_support::run_to_end({"date", "-u", "-f", file, "+%Y-%m-%d"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::string expected;
  size_t i = 0;
  while (std::getline(lines, expected)) {
    ASSERT_LT(i, secs.size());
    EXPECT_EQ(day_of(secs[i]), expected) << secs[i];
    ++i;
  }
  EXPECT_EQ(i, secs.size());
}

}  // namespace
