// Two processes racing to create the same addresses, with commits that land
// yet report an unknown result.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "admin_util.hpp"
#include "faults.hpp"
#include "runs.hpp"

// Listings, scans and creations retried after 1021: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Race.*");

namespace tolvin::admin {
namespace {

using testing::CellTest;
using testing::Child;

// Lets two child processes create the same contested addresses in one cell, each with further
// addresses of its own, while some commits report an unknown result. Their output lines, "won"
// with an id, "lost" with a message and "own" with a number, are sorted into winners and losses
// and then compared with the registry. A retry that mistook its own landed commit for a rival's
// would leave an address without a winner, and one that counted twice would spoil the counter.
class Race : public CellTest {};

TEST_F(Race, ExactlyOneWinnerAndTheCounterCountsEachAccountOnce) {
  const std::string tenant = make_tenant();
  const std::string cell = dir.path() + "/cell";
  const std::string go = dir.path() + "/go";
  const int contested = 15, own = 10;
  const std::vector<std::string> faults{"TOLVIN_FDB_FAULTS=" +
                                        test_support::with_run_faults("commit_unknown_result:0.3")};
  Child a("admin_create_race", {cell, tenant, "x.co", std::to_string(contested), "a", std::to_string(own), go}, faults);
  Child b("admin_create_race", {cell, tenant, "x.co", std::to_string(contested), "b", std::to_string(own), go}, faults);
  // Written only after both children have been created with this path.
  std::ofstream(go) << "go";
  const std::string out_a = a.output(), out_b = b.output();
  ASSERT_EQ(a.wait(), 0) << out_a;
  ASSERT_EQ(b.wait(), 0) << out_b;

  std::map<std::string, std::vector<std::string>> winners;  // local part -> ids of the winners
  int lost = 0, own_total = 0;
  for (const std::string& out : {out_a, out_b}) {
    std::istringstream in(out);
    std::string word, local, rest;
    while (in >> word) {
      if (word == "own") {
        int n;
        in >> n;
        own_total += n;
        continue;
      }
      in >> local;
      std::getline(in, rest);
      if (word == "won") {
        // getline keeps the blank after the local part, so it is cut off here; the expected text
        // for a loss starts with that blank instead.
        winners[local].push_back(rest.substr(1));
      } else {
        ASSERT_EQ(word, "lost");
        EXPECT_EQ(rest, " address already exists: " + local + "@x.co");
        ++lost;
      }
    }
  }
  ASSERT_EQ(winners.size(), static_cast<std::size_t>(contested));
  for (const auto& [local, ids] : winners) {
    ASSERT_EQ(ids.size(), 1u) << local;
    auto found = reg.account_by_address(local + "@x.co");
    ASSERT_TRUE(found) << local;
    EXPECT_EQ(found->id, ids[0]);
  }
  EXPECT_EQ(lost, contested);
  EXPECT_EQ(own_total, 2 * own);
  // Contested addresses count once and own ones per child: 15 + 2 * 10 = 35. The counter and the
  // index must both give this number.
  const int64_t accounts = contested + 2 * own;
  EXPECT_EQ(account_counter(), accounts);
  EXPECT_EQ(reg.count_accounts_by_index(), static_cast<uint64_t>(accounts));
  for (int i = 0; i < own; ++i) {
    EXPECT_TRUE(reg.account_by_address("a" + std::to_string(i) + "@x.co"));
    EXPECT_TRUE(reg.account_by_address("b" + std::to_string(i) + "@x.co"));
  }
}

}  // namespace
}  // namespace tolvin::admin
