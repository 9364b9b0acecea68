// Shard scans of the mailbox keyspace.
#include <gtest/gtest.h>

#include <set>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Shards.*");

namespace tolvin::store {
namespace {

using namespace std::string_literals;
using testing::StoreCell;

// Checks how the mailbox keyspace is cut into shards and how each shard is then read in pages. The
// shards must adjoin and together cover the range from begin to end, and a walk follows the cursor
// of each page until there is none. One walk reports a mailbox once, but a mailbox whose messages
// lie on both sides of a split point appears in each of those shards, so a caller that merges
// shards must expect repeats.
class Shards : public StoreCell {
 protected:
  // Together with end this bounds every key that starts with t and a 00 byte. The s suffix
  // matters: without it the literal would stop at the 00.
  const std::string begin = "t\x00"s;
  const std::string end = "t\x01"s;

  void fill(std::string_view tenant, std::string_view account, std::string_view mailbox, int n, size_t bytes) {
    fdb::run(db, [&](fdb::Transaction& tx) {
      for (int i = 1; i <= n; ++i) tx.set(Keyspace::message(tenant, account, mailbox, i), std::string(bytes, 'm'));
    });
  }
  // Every mailbox a walk of one range meets, page by page, with repeats.
  std::vector<MailboxTriple> walk(const Shard& s, uint64_t page) {
    std::vector<MailboxTriple> out;
    std::string from = s.begin;
    for (;;) {
      MailboxPage p = store.scan_mailboxes_range(from, s.end, page);
      out.insert(out.end(), p.mailboxes.begin(), p.mailboxes.end());
      // Only a missing cursor ends the walk. A page can be empty of mailboxes and still have one,
      // when the keys it read belong to something else.
      if (!p.cursor) return out;
      from = *p.cursor;
    }
  }
};

TEST_F(Shards, EmptyCellIsOneShard) {
  EXPECT_EQ(store.mailbox_scan_shards(67108864), (std::vector<Shard>{{begin, end}}));
  EXPECT_EQ(store.mailbox_scan_shards(0), (std::vector<Shard>{{begin, end}}));
  EXPECT_EQ(store.mailbox_scan_shards(-5), (std::vector<Shard>{{begin, end}}));
}

TEST_F(Shards, ForcedShardsCoverTheRangeAndReportEveryMailbox) {
  fill("t1", "a", "INBOX", 40, 2000);
  fill("t1", "a", "INBOX/Sub", 3, 100);
  fill("t1", "a", "Big", 200, 2000);  // large enough to straddle a split point
  fill("t2", "b", "INBOX", 2, 100);
  put_raw(Keyspace::quota("t1", "a"), std::string(8, '\0'));
  std::vector<Shard> shards = store.mailbox_scan_shards(20000);
  ASSERT_GE(shards.size(), 3u);
  EXPECT_EQ(shards.front().begin, begin);
  EXPECT_EQ(shards.back().end, end);
  for (size_t i = 0; i + 1 < shards.size(); ++i) {
    EXPECT_EQ(shards[i].end, shards[i + 1].begin);
    EXPECT_LT(shards[i].begin, shards[i].end);
  }
  std::map<std::string, int> seen;  // mailbox -> shards that reported it
  for (const auto& s : shards) {
    std::set<std::string> in_shard;
    for (const auto& t : walk(s, 8)) {
      EXPECT_TRUE(in_shard.insert(t.tenant + "/" + t.mailbox).second) << "reported twice in one shard";
    }
    for (const auto& m : in_shard) ++seen[m];
  }
  EXPECT_GE(seen["t1/INBOX"], 1);
  EXPECT_GE(seen["t1/INBOX/Sub"], 1);
  EXPECT_GE(seen["t2/INBOX"], 1);
  EXPECT_GE(seen["t1/Big"], 2) << "a mailbox straddling a split point is reported by each of its shards";
  // The lookups above insert a missing name with count 0, but their own checks fail then. With all
  // four found, a size of 4 means nothing else was reported, the quota row included.
  EXPECT_EQ(seen.size(), 4u);
}

// A point on or outside the bounds adds no cut, and a repeated one would give an empty shard: k1,
// k1, k2 make three shards, not four.
TEST(ShardBounds, PointsOutsideOrRepeatedAreDropped) {
  const std::string b = "t\x00"s, e = "t\x01"s;
  const std::string k1 = "t\x00k1"s, k2 = "t\x00k2"s;
  struct Case {
    std::vector<std::string> points;
    std::vector<Shard> want;
  };
  const std::vector<Case> cases = {
      {{}, {{b, e}}},
      {{b, e}, {{b, e}}},
      {{"a", k1, "z"}, {{b, k1}, {k1, e}}},
      {{k1, k1, k2}, {{b, k1}, {k1, k2}, {k2, e}}},
      {{b, k1, k2, e}, {{b, k1}, {k1, k2}, {k2, e}}},
  };
  for (const auto& c : cases) EXPECT_EQ(shards_from_points(b, e, c.points), c.want);
}

TEST_F(Shards, PageInsideOneMailboxJumpsPastIt) {
  fill("t", "a", "INBOX", 5, 10);
  fill("t", "a", "INBOX/Sub", 1, 10);
  MailboxPage p = store.scan_mailboxes(std::nullopt, 3);
  EXPECT_EQ(p.mailboxes, (std::vector<MailboxTriple>{{"t", "a", "INBOX"}}));
  // The page read three of five messages, and the cursor skips the other two. INBOX/Sub is not
  // skipped with them, because its slash (2F) sorts after the 00 that follows INBOX in the cursor.
  EXPECT_EQ(p.cursor, Keyspace::mailbox("t", "a", "INBOX") + "\x00\xFF"s);
  MailboxPage next = store.scan_mailboxes(*p.cursor, 3);
  EXPECT_EQ(next.mailboxes, (std::vector<MailboxTriple>{{"t", "a", "INBOX/Sub"}}));
  MailboxPage last = store.scan_mailboxes(*next.cursor, 3);
  EXPECT_TRUE(last.mailboxes.empty());
  EXPECT_FALSE(last.cursor.has_value());
}

TEST_F(Shards, PageOutsideMailboxesMovesPastTheLastKey) {
  put_raw(Keyspace::append_token("t", "a", "tok"), "q");  // sorts before the mailbox area
  fill("t", "a", "INBOX", 1, 10);
  MailboxPage p = store.scan_mailboxes_range(begin, end, 0);  // a limit of 0 reads one key
  EXPECT_TRUE(p.mailboxes.empty());
  ASSERT_TRUE(p.cursor.has_value());
  // A key with 00 appended is the smallest key after it, so the next page neither reads the token
  // again nor passes over anything.
  EXPECT_EQ(*p.cursor, Keyspace::append_token("t", "a", "tok") + "\x00"s);
}

TEST_F(Shards, EmptyOrInvertedRangeHasNoCursor) {
  fill("t", "a", "INBOX", 1, 10);
  EXPECT_FALSE(store.scan_mailboxes_range("t\x00zzz"s, end, 5).cursor.has_value());
  EXPECT_FALSE(store.scan_mailboxes_range(end, begin, 5).cursor.has_value());
}

}  // namespace
}  // namespace tolvin::store
