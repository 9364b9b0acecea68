// Message ids, their hashes, and linking messages into threads.
#include <gtest/gtest.h>

#include <set>

#include <map>

#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/metrics.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/thread.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("MessageIdsAll.* Linking.*");
// Not under faults: a merge, and a declined one, is counted and logged by each attempt.
TOLVIN_NOT_UNDER_FAULTS("Linking.MergesBeyondTheBudgetAreDeclined Linking.SmallerThreadIsAbsorbed");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER("Linking.ThreadRowUidsArePagedAcrossTransactions");

namespace tolvin::store {
namespace {

using testing::appended;
using Ids = std::vector<std::string>;

struct ExtractCase {
  const char* name;
  std::string message;
  std::optional<std::string> own;
  Ids parents;
};

class Extract : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(Extract, ReadsTheHeader) {
  const ExtractCase& c = GetParam();
  MessageIds ids = thread::extract_ids(c.message);
  EXPECT_EQ(ids.own, c.own);
  EXPECT_EQ(ids.parents, c.parents);
}

std::string many_refs(int n) {
  std::string v = "References:";
  for (int i = 1; i <= n; ++i) v += "\r\n <r" + std::to_string(i) + "@x>";
  return v + "\r\n\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Extract,
    ::testing::Values(
        ExtractCase{"NoFields", "Subject: hi\r\n\r\nbody", std::nullopt, {}},
        ExtractCase{"AnyCaseAndSpaceBeforeColon", "message-id : <a@x>\r\n\r\n", "a@x", {}},
        ExtractCase{"BareInReplyTo", "In-Reply-To: p@x\r\nReferences: q@x\r\n\r\n", std::nullopt, {"p@x"}},
        ExtractCase{"EmptyAndSpacedBrackets", "References: <> < > <a b> < c@x >\r\n\r\n", std::nullopt, {"c@x"}},
        ExtractCase{"ReplyThenNewestReferences", "In-Reply-To: <R>\r\nReferences: <P1> <P2> <R>\r\n\r\n", std::nullopt,
                    {"R", "P2", "P1"}},
        ExtractCase{"FirstMessageIdWins", "Message-ID: nothing\r\nMessage-ID: <m1@x>\r\nMessage-ID: <m2@x>\r\n\r\n",
                    "m1@x", {}},
        ExtractCase{"FoldedAndCappedReferences", many_refs(50), std::nullopt,
                    {"r50@x", "r49@x", "r48@x", "r47@x", "r46@x", "r45@x", "r44@x", "r43@x", "r42@x", "r41@x"}},
        ExtractCase{"BodyIsNotHeader", "Subject: x\n\nMessage-ID: <late@x>\n", std::nullopt, {}},
        ExtractCase{"NoEmptyLineLastLineCounts", "Message-ID: <last@x>", "last@x", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractWindow, FieldsPastTheWindowAreNotSeen) {
  std::string m = "X-Pad: " + std::string(thread::kHeaderWindow, 'p') + "\r\nMessage-ID: <late@x>\r\n\r\n";
  EXPECT_FALSE(thread::extract_ids(m).own.has_value());
}

TEST(MessageIdsAll, OwnFirstDuplicatesDropped) {
  MessageIds ids{"a", {"b", "a", "c"}};
  EXPECT_EQ(ids.all(), (Ids{"a", "b", "c"}));
}

TEST(Hashes, RoundTripAndRemainder) {
  Hash16 h = thread::msgid_hash("a@x");
  EXPECT_NE(h, thread::msgid_hash("a@y"));
  std::string two = thread::encode_hashes({h, h});
  EXPECT_EQ(thread::decode_hashes(two + "x").size(), 2u);
  EXPECT_TRUE(thread::decode_hashes(std::string(15, 'x')).empty());
  EXPECT_EQ(thread::root_thread_id("Archive/2024", 7), "TArchive/2024:7");
}

class Linking : public testing::StoreCell {
 protected:
  std::string link(const std::string& mailbox, uint64_t uid, MessageIds ids, int64_t order = 0) {
    return fdb::run(db, [&](fdb::Transaction& tx) {
      return thread::link_in_txn(tx, "t", "a", {thread::ThreadLinkEntry{mailbox, ids, uid, order, uid}}).at(0);
    });
  }
  size_t members(const std::string& tid) {
    std::string p = Keyspace::thread_member_prefix("t", "a", tid);
    return fdb::read(db, [&](fdb::Transaction& tx) { return range_keys(tx, p, Keyspace::prefix_end(p), false); })
        .size();
  }
  // A thread of n members rooted at `root`, each with its own id.
  std::string build(const std::string& mailbox, const std::string& root, int n, uint64_t first_uid) {
    std::string tid = link(mailbox, first_uid, MessageIds{root, {}});
    for (int i = 1; i < n; ++i) link(mailbox, first_uid + i, MessageIds{root + "." + std::to_string(i), {root}});
    return tid;
  }
};

TEST_F(Linking, MessageWithoutIdsStartsItsOwnThread) {
  EXPECT_EQ(link("INBOX", 4, {}), "TINBOX:4");
  EXPECT_EQ(get_raw(Keyspace::thread_member("t", "a", "TINBOX:4", 0, 4, "INBOX")), "");
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", 4)), "TINBOX:4");
}

TEST_F(Linking, ReplyJoinsTheParentsThread) {
  std::string tid = link("INBOX", 1, MessageIds{"p@x", {}});
  EXPECT_EQ(link("INBOX", 2, MessageIds{"r@x", {"p@x"}}), tid);
  EXPECT_EQ(link("Sent", 1, MessageIds{"p@x", {}}), tid);  // a copy of a known message
  EXPECT_EQ(members(tid), 3u);
}

TEST_F(Linking, SmallerThreadIsAbsorbed) {
  std::string three = build("INBOX", "small@x", 3, 100);
  std::string five = build("INBOX", "big@x", 5, 200);
  uint64_t merges = metrics::THREAD_MERGES.load();
  EXPECT_EQ(link("INBOX", 300, MessageIds{"m@x", {"small@x", "big@x"}}), five);
  EXPECT_EQ(metrics::THREAD_MERGES.load() - merges, 1u);
  EXPECT_EQ(members(three), 0u);
  EXPECT_EQ(members(five), 9u);
  EXPECT_EQ(get_raw(Keyspace::thread_alias("t", "a", three)), five);
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", 101)), five);
}

TEST_F(Linking, EqualCountsKeepTheIdThatSortsFirst) {
  std::string x = build("B", "x@x", 2, 1);
  std::string y = build("A", "y@x", 2, 1);
  EXPECT_EQ(link("C", 1, MessageIds{"z@x", {"x@x", "y@x"}}), std::min(x, y));
}

TEST_F(Linking, ThreadOfManyMembersIsMovedWhole) {
  // Long mailbox names make the 65 member rows span several replies.
  const std::string box(1500, 'L');
  std::string absorbed = build(box, "a@x", 65, 1);
  std::string survivor = build("INBOX", "b@x", 70, 1);
  const std::string p = Keyspace::thread_member_prefix("t", "a", absorbed);
  ASSERT_FALSE(one_reply_holds(p, Keyspace::prefix_end(p)));
  EXPECT_EQ(link("INBOX", 500, MessageIds{"m@x", {"a@x", "b@x"}}), survivor);
  EXPECT_EQ(members(absorbed), 0u);
  EXPECT_EQ(members(survivor), 65u + 70u + 1u);
  for (uint64_t uid = 1; uid <= 65; ++uid)
    EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", box, uid)), survivor) << uid;
}

TEST_F(Linking, MergesBeyondTheBudgetAreDeclined) {
  std::string s100 = build("S", "s@x", 100, 1);
  std::string t50 = build("T50", "p@x", 50, 1);
  std::string t60 = build("T60", "q@x", 60, 1);
  std::string t70 = build("T70", "r@x", 70, 1);
  log::Capture cap;
  uint64_t declined = metrics::THREAD_MERGES_DECLINED.load();
  EXPECT_EQ(link("N", 1, MessageIds{"n@x", {"s@x", "p@x", "q@x", "r@x"}}), s100);
  EXPECT_EQ(metrics::THREAD_MERGES_DECLINED.load() - declined, 1u);
  EXPECT_EQ(members(t50), 0u);
  EXPECT_EQ(members(t60), 0u);
  EXPECT_EQ(members(t70), 70u);
  auto events = cap.with_message(
      "declining a thread merge that would exceed the per-transaction rewrite limit; the conversation stays split");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tolvin_store::thread");
  EXPECT_EQ(*events[0].value_of("thread"), t70);
  EXPECT_EQ(*events[0].value_of("members"), "70");
  EXPECT_EQ(*events[0].value_of("budget"), "18");
}

TEST_F(Linking, AppendLinksWhenSwitchedOn) {
  store.link_threads = true;
  auto first = appended(store.append_message("t", "a", "INBOX", "Message-ID: <root@x>\r\n\r\nhi", {}));
  auto reply = appended(
      store.append_message("t", "a", "INBOX", "Message-ID: <re@x>\r\nIn-Reply-To: <root@x>\r\n\r\nre", {}));
  std::string tid = thread::root_thread_id("INBOX", first.uid);
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", reply.uid)), tid);
  EXPECT_EQ(members(tid), 2u);
}

// One change sequence holds 254 moved members; a batch that moves more
// takes a fresh sequence for the rest instead of dropping their entries.
TEST_F(Linking, MovedMembersBeyondOneSequenceGetAFreshOne) {
  build("S", "s@x", 100, 1);
  std::vector<std::string> absorbed;
  for (int t = 0; t < 3; ++t)
    absorbed.push_back(build("T" + std::to_string(t), "p" + std::to_string(t) + "@x", 90, 1));
  put_raw(Keyspace::state("t", "a", "Email"), fdb::le64(1000));
  std::vector<thread::ThreadLinkEntry> batch;
  for (int t = 0; t < 3; ++t)
    batch.push_back(thread::ThreadLinkEntry{
        "N", MessageIds{"n" + std::to_string(t) + "@x", {"s@x", "p" + std::to_string(t) + "@x"}},
        static_cast<uint64_t>(t + 1), 0, 1000});
  fdb::run(db, [&](fdb::Transaction& tx) { thread::link_in_txn(tx, "t", "a", batch); });
  for (const auto& tid : absorbed) EXPECT_EQ(members(tid), 0u) << tid;

  EXPECT_EQ(store.email_state("t", "a"), 1001u);
  std::map<uint64_t, size_t> per_seq;
  std::set<std::pair<std::string, uint64_t>> logged;
  for (const auto& c : store.email_changes_since("t", "a", 999, 10000)) {
    ++per_seq[c.seq];
    EXPECT_EQ(c.kind, 2u);
    logged.emplace(c.mailbox, c.uid);
  }
  EXPECT_EQ(per_seq, (std::map<uint64_t, size_t>{{1000, 254}, {1001, 270 - 254}}));
  for (int t = 0; t < 3; ++t)
    for (uint64_t uid = 1; uid <= 90; ++uid)
      EXPECT_TRUE(logged.count({"T" + std::to_string(t), uid})) << t << " " << uid;
}

TEST_F(Linking, ExistingMessagesAreLinkedInOneBatch) {
  auto a = appended(store.append_message("t", "a", "INBOX", "Message-ID: <one@x>\r\n\r\n", {}));
  auto b = appended(store.append_message("t", "a", "INBOX", "Message-ID: <two@x>\r\n\r\n", {}));
  auto recs = store.message_records_batch("t", "a", "INBOX", {a.uid, 99, b.uid});
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0]->blob_id, a.blob_id.bytes());
  EXPECT_FALSE(recs[1].has_value());
  // A batch in which the second message replies to the first joins one thread.
  const std::vector<thread::ThreadLinkEntry> batch{
      thread::ThreadLinkEntry{"INBOX", MessageIds{"one@x", {}}, a.uid, 0, 0},
      thread::ThreadLinkEntry{"INBOX", MessageIds{"two@x", {"one@x"}}, b.uid, 0, 0}};
  EXPECT_EQ(store.link_existing("t", "a", batch), 0u) << "thread linking is off";
  EXPECT_EQ(store.email_state("t", "a"), 2u);
  store.link_threads = true;
  EXPECT_EQ(store.link_existing("t", "a", batch), 2u);
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", a.uid)), thread::root_thread_id("INBOX", a.uid));
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", b.uid)), thread::root_thread_id("INBOX", a.uid));
  EXPECT_EQ(store.email_state("t", "a"), 3u);
}

TEST_F(Linking, ExistingLinksOnlyTheUnthreadedAndLeavesTheCounterWhenNoneIsLeft) {
  store.link_threads = true;
  auto a = appended(store.append_message("t", "a", "INBOX", "Message-ID: <one@x>\r\n\r\n", {}));
  store.link_threads = false;
  auto b = appended(store.append_message("t", "a", "INBOX", "Message-ID: <two@x>\r\n\r\n", {}));
  store.link_threads = true;
  const std::string a_thread = *get_raw(Keyspace::message_thread("t", "a", "INBOX", a.uid));
  const uint64_t before = store.email_state("t", "a");
  // The first item already has its thread row (as after a concurrent run):
  // only the second is linked, under one new change number.
  const std::vector<thread::ThreadLinkEntry> batch{
      thread::ThreadLinkEntry{"INBOX", MessageIds{"elsewhere@x", {}}, a.uid, 0, 0},
      thread::ThreadLinkEntry{"INBOX", MessageIds{"two@x", {}}, b.uid, 0, 0}};
  EXPECT_EQ(store.link_existing("t", "a", batch), 1u);
  EXPECT_EQ(store.email_state("t", "a"), before + 1);
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", a.uid)), a_thread);
  EXPECT_EQ(get_raw(Keyspace::message_thread("t", "a", "INBOX", b.uid)), thread::root_thread_id("INBOX", b.uid));
  EXPECT_EQ(members(thread::root_thread_id("INBOX", b.uid)), 1u);
  // Nothing left to link: nothing written, the counter untouched.
  EXPECT_EQ(store.link_existing("t", "a", batch), 0u);
  EXPECT_EQ(store.email_state("t", "a"), before + 1);
  EXPECT_EQ(store.link_existing("t", "a", {}), 0u);
}

TEST_F(Linking, ThreadRowUidsArePagedAcrossTransactions) {
  // Enough rows for several replies, read while half of all reads fail as
  // too old: every uid comes back once, in order.
  const std::string thread_id(120, 'x');
  std::vector<uint64_t> want;
  fdb::run(db, [&](fdb::Transaction& tx) {
    want.clear();  // a retried body starts over
    for (uint64_t uid = 1; uid <= 3000; uid += 1 + uid % 3) {
      tx.set(Keyspace::message_thread("t", "a", "INBOX", uid), thread_id);
      want.push_back(uid);
    }
    tx.set(Keyspace::message_thread("t", "a", "INBOX.Sent", 1), thread_id);
  });
  const std::string prefix = Keyspace::message_thread_prefix("t", "a", "INBOX");
  ASSERT_FALSE(one_reply_holds(prefix, Keyspace::prefix_end(prefix)));
  fdb::Database faulty = testing::open_with_faults(dir.path() + "/cell", "too_old:0.5");
  Store s(faulty);
  EXPECT_EQ(s.thread_row_uids("t", "a", "INBOX"), want);
  EXPECT_EQ(s.thread_row_uids("t", "a", "INBOX.Sent"), std::vector<uint64_t>{1});
  EXPECT_TRUE(s.thread_row_uids("t", "a", "Nothing").empty());
}

TEST_F(Linking, UnlinkRemovesTheMemberAndTheMessagesThread) {
  std::string tid = link("INBOX", 1, MessageIds{"u@x", {}}, 5);
  fdb::run(db, [&](fdb::Transaction& tx) { thread::unlink_in_txn(tx, "t", "a", "INBOX", 1, 5); });
  EXPECT_EQ(members(tid), 0u);
  EXPECT_FALSE(get_raw(Keyspace::message_thread("t", "a", "INBOX", 1)).has_value());
}

}  // namespace
}  // namespace tolvin::store
