// A writer killed in the middle of its commits leaves a cell that opens with
// every commit that returned, and no commit in part.
#include <gtest/gtest.h>

#include <map>

#include "embedded_util.hpp"

namespace tolvin::fdb {
namespace {

using testing::Child;
using testing::TempDir;

TEST(Crash, KilledWriterLosesNoReturnedCommitAndLeavesNoneHalfWritten) {
  TempDir dir;
  long last_printed = -1;
  {
    Child writer({"stream", dir.path()}, /*capture=*/true);
    std::string line;
    // Kill it while it keeps committing.
    while (last_printed < 400 && writer.read_line(line)) last_printed = std::stol(line);
    writer.kill_now();
    while (writer.read_line(line)) last_printed = std::stol(line);  // lines already written
    EXPECT_GT(writer.wait(), 128);
  }
  ASSERT_GE(last_printed, 400);

  Database db = Database::open_embedded(dir.path());
  std::map<long, int> parts;  // sequence -> keys present
  for (const auto& kv : testing::read_all(db, "seq/", "seq0")) {
    long seq = std::stol(kv.key.substr(4, 12));
    ++parts[seq];
    EXPECT_EQ(kv.value.substr(kv.value.find_first_not_of(kv.value[0])), std::to_string(seq));
  }
  ASSERT_FALSE(parts.empty());
  long newest = parts.rbegin()->first;
  EXPECT_GE(newest, last_printed);        // every commit that returned is there
  EXPECT_LE(newest, last_printed + 1);    // at most the one in flight landed unreported
  for (long s = 0; s <= newest; ++s) {
    ASSERT_EQ(parts.count(s), 1u) << "sequence " << s << " is missing";
    EXPECT_EQ(parts[s], 4) << "sequence " << s << " is incomplete";
  }
  EXPECT_EQ(testing::value_of(db, "last"), std::to_string(newest));
  // Each sequence's first value at least is stored out of line, and every
  // stored one belongs to a row.
  const testing::LargeRows large = testing::large_rows(dir.path());
  EXPECT_GE(large.pointing, newest + 1);
  EXPECT_EQ(large.stored, large.pointing);
  EXPECT_EQ(large.left_behind, 0);
  EXPECT_EQ(large.lost, 0);

  // The cell still takes commits.
  run(db, [](Transaction& tx) { tx.set("after", "crash"); });
  EXPECT_EQ(testing::value_of(db, "after"), "crash");
}

}  // namespace
}  // namespace tolvin::fdb
