// Atomic operations: FoundationDB's byte-level semantics, and exact totals
// under concurrency from threads and processes.
#include <gtest/gtest.h>

#include "embedded_util.hpp"
#include "runs.hpp"

// The transaction API's semantics: again on a real cluster.
TOLVIN_RUN_ON_CLUSTER("*/AtomicSemantics.*");

namespace tolvin::fdb {
namespace {

using testing::Child;
using testing::TempDir;
using testing::value_of;

// Takes ints because 0xff in a braced list of char would be a narrowing error where char is
// signed. Building with push_back also keeps zero bytes, at which a string made from a plain
// literal would end.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// One row of the table below. An `existing` of nullopt means the key is absent, which is not the
// same as holding an empty value. `want` is expected twice, inside the transaction and after its
// commit. `name` becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct OpCase {
  const char* name;
  MutationType type;
  std::optional<std::string> existing;
  std::string param;
  std::string want;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const OpCase& c, std::ostream* os) { *os << c.name; }

class AtomicSemantics : public ::testing::TestWithParam<OpCase> {};

TEST_P(AtomicSemantics, AppliedAtCommitAndSeenBeforeIt) {
  const OpCase& c = GetParam();
  TempDir dir;
  Database db = testing::test_database(dir.path());
  // The old value is committed in a transaction of its own, so the operation under test meets a
  // stored value and not a pending write of the same transaction.
  if (c.existing) run(db, [&](Transaction& tx) { tx.set("k", *c.existing); });
  run(db, [&](Transaction& tx) {
    tx.atomic_op("k", c.param, c.type);
    EXPECT_EQ(tx.get("k").get(), c.want);  // read-your-writes over the stored value
  });
  // Second half of the check: the value stored by the commit must equal the one the transaction
  // saw before it, so the two ways of computing the result cannot drift apart.
  EXPECT_EQ(value_of(db, "k"), c.want);
}

// Add, Min and Max read values as unsigned integers with the lowest byte first: ff 01 is 511 and
// 00 02 is 512, so Max gives 00 02, although ff 01 sorts later as a string. Apart from ByteMin and
// ByteMax, the result has the length of the parameter: an existing 01 02 03 04 plus 01 00 is cut
// to 01 02 first and gives 02 02, while a shorter value is padded with zeros. ByteMin and ByteMax
// compare whole strings from the first byte, unsigned, so 80 beats 7f. An absent key takes the
// parameter as it is, even for BitAnd and Min.
INSTANTIATE_TEST_SUITE_P(
    Ops, AtomicSemantics,
    ::testing::Values(
        OpCase{"add_absent", MutationType::Add, std::nullopt, bytes({5, 0}), bytes({5, 0})},
        OpCase{"add_carry", MutationType::Add, bytes({0xff, 0x00}), bytes({0x01, 0x00}), bytes({0x00, 0x01})},
        OpCase{"add_carry_chain", MutationType::Add, bytes({0xff, 0xff, 0xff, 0x00}), bytes({1, 0, 0, 0}),
               bytes({0, 0, 0, 1})},
        OpCase{"add_wraps", MutationType::Add, bytes({0xff, 0xff}), bytes({0x02, 0x00}), bytes({0x01, 0x00})},
        OpCase{"add_minus_one", MutationType::Add, bytes({10, 0, 0, 0, 0, 0, 0, 0}),
               bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), bytes({9, 0, 0, 0, 0, 0, 0, 0})},
        OpCase{"add_existing_shorter_is_extended", MutationType::Add, bytes({0xff}), bytes({0x01, 0x00, 0x00}),
               bytes({0x00, 0x01, 0x00})},
        OpCase{"add_existing_longer_is_truncated", MutationType::Add, bytes({0x01, 0x02, 0x03, 0x04}),
               bytes({0x01, 0x00}), bytes({0x02, 0x02})},
        OpCase{"add_carry_out_of_short_operand_is_lost", MutationType::Add, bytes({0xff, 0xff, 0x07}),
               bytes({0x01, 0x00}), bytes({0x00, 0x00})},
        OpCase{"add_16_bytes", MutationType::Add,
               bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}),
               bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
               bytes({0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})},
        OpCase{"bit_and_absent_stores_param", MutationType::BitAnd, std::nullopt, bytes({0x0f}), bytes({0x0f})},
        OpCase{"bit_and", MutationType::BitAnd, bytes({0x3c, 0xff}), bytes({0x0f, 0xf0}), bytes({0x0c, 0xf0})},
        OpCase{"bit_and_shorter_existing", MutationType::BitAnd, bytes({0xff}), bytes({0xff, 0xff}),
               bytes({0xff, 0x00})},
        OpCase{"bit_or", MutationType::BitOr, bytes({0x01, 0x02, 0x04}), bytes({0x10, 0x20}), bytes({0x11, 0x22})},
        OpCase{"bit_xor", MutationType::BitXor, bytes({0xff, 0x0f}), bytes({0x0f, 0x0f}), bytes({0xf0, 0x00})},
        OpCase{"max_little_endian", MutationType::Max, bytes({0xff, 0x01}), bytes({0x00, 0x02}),
               bytes({0x00, 0x02})},
        OpCase{"max_keeps_existing", MutationType::Max, bytes({0x00, 0x03}), bytes({0xff, 0x02}),
               bytes({0x00, 0x03})},
        OpCase{"max_absent", MutationType::Max, std::nullopt, bytes({0x07}), bytes({0x07})},
        OpCase{"min_little_endian", MutationType::Min, bytes({0xff, 0x01}), bytes({0x00, 0x02}),
               bytes({0xff, 0x01})},
        OpCase{"min_absent_stores_param", MutationType::Min, std::nullopt, bytes({0x07, 0x01}),
               bytes({0x07, 0x01})},
        OpCase{"min_existing_longer_is_truncated", MutationType::Min, bytes({0x01, 0x00, 0xff}), bytes({0x02, 0x00}),
               bytes({0x01, 0x00})},
        OpCase{"byte_min_lexicographic", MutationType::ByteMin, std::string("abc"), std::string("abd"),
               std::string("abc")},
        OpCase{"byte_min_prefix_is_smaller", MutationType::ByteMin, std::string("abc"), std::string("ab"),
               std::string("ab")},
        OpCase{"byte_max_unsigned", MutationType::ByteMax, bytes({0x7f}), bytes({0x80}), bytes({0x80})},
        OpCase{"byte_max_absent", MutationType::ByteMax, std::nullopt, std::string("x"), std::string("x")}),
    [](const ::testing::TestParamInfo<OpCase>& info) { return std::string(info.param.name); });

TEST(Atomic, Le64RoundTripsAndZeroExtends) {
  // The values cover the sign bit and a bit above the low 32, where a decoder working in int would
  // go wrong.
  for (int64_t v : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{1} << 40, INT64_MIN, INT64_MAX})
    EXPECT_EQ(from_le64(le64(v)), v);
  // Fewer than eight bytes are accepted and the missing high bytes count as zero, so 34 12 reads
  // as 0x1234.
  EXPECT_EQ(from_le64(bytes({0x34, 0x12})), 0x1234);
  EXPECT_EQ(from_le64(""), 0);
  // The encoder writes eight bytes even for a small number, lowest first: 0x0102 becomes 02 01 and
  // six zeros.
  EXPECT_EQ(le64(0x0102), bytes({0x02, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST(Atomic, AddsFromThreadsAndProcessesGiveTheExactTotal) {
  constexpr int kThreads = 16, kProcesses = 2, kEach = 1000;
  TempDir dir;
  Database db = Database::open_embedded(dir.path());
  std::vector<std::unique_ptr<Child>> children;
  // The child processes are started before the threads, so that both kinds of writer can overlap
  // on the one key.
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(
        std::make_unique<Child>(std::vector<std::string>{"add", dir.path(), "total", std::to_string(kEach)}));
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&] {
      // The body only adds and reads nothing, so no increment depends on a value that another
      // writer may have changed.
      for (int i = 0; i < kEach; ++i) run(db, [](Transaction& tx) { tx.atomic_add("total", 1); });
    });
  for (auto& t : ts) t.join();
  // The children must have ended before the total is read, and a nonzero exit status shows up here
  // as a failure of its own.
  for (auto& c : children) EXPECT_EQ(c->wait(), 0);
  // Sixteen threads and two processes with 1000 adds each must give 18 * 1000 = 18000. A lower
  // total means a lost add, a higher one an add applied twice.
  EXPECT_EQ(from_le64(value_of(db, "total")), int64_t{kThreads + kProcesses} * kEach);
}

TEST(Atomic, ProcessesOpeningANewCellAtOnceAllCommit) {
  // Each round a cell that does not exist yet, opened by all of them at once:
  // the one that sets it up must not make the others fail.
  constexpr int kRounds = 12, kProcesses = 8, kEach = 5;
  TempDir dir;
  for (int round = 0; round < kRounds; ++round) {
    // A new path for each round brings the race to create the cell back; with one shared path only
    // the first round would test it.
    const std::string cell = dir.path() + "/cell" + std::to_string(round);
    std::vector<std::unique_ptr<Child>> children;
    for (int p = 0; p < kProcesses; ++p)
      children.push_back(
          std::make_unique<Child>(std::vector<std::string>{"add", cell, "total", std::to_string(kEach)}));
    for (auto& c : children) EXPECT_EQ(c->wait(), 0) << "round " << round;
    // Opened only after the children have ended, so this process takes no part in the setup being
    // raced. The total must be 8 * 5 = 40.
    Database db = Database::open_embedded(cell);
    EXPECT_EQ(from_le64(value_of(db, "total")), int64_t{kProcesses} * kEach) << "round " << round;
  }
}

TEST(Atomic, ReadModifyWriteFromTwoProcessesLosesNoUpdate) {
  constexpr int kProcesses = 2, kThreads = 8, kEach = 30;
  TempDir dir;
  {
    // The handle goes away at the end of this block, so the parent holds no Database while the
    // children run.
    Database db = Database::open_embedded(dir.path());  // the schema exists before both start
  }
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        "rmw", dir.path(), "n", std::to_string(kThreads), std::to_string(kEach)}));
  // The wait is generous because the writers all compete for one key, and each conflict costs
  // another attempt.
  for (auto& c : children) EXPECT_EQ(c->wait(std::chrono::seconds(300)), 0);
  Database db = Database::open_embedded(dir.path());
  // Two processes with eight threads of 30 increments each give 480. Two writers that read the
  // same number and both committed would leave it lower.
  EXPECT_EQ(from_le64(value_of(db, "n")), int64_t{kProcesses} * kThreads * kEach);
}

}  // namespace
}  // namespace tolvin::fdb
