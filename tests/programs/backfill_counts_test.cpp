// tolvin-backfill-counts run as a program over a real cell: every counter
// ends equal to the records its mailbox holds, also while an appender runs.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "backfill_cell.hpp"
#include "cluster.hpp"
#include "runs.hpp"

// Off the cluster: its kill is timed against the engine's pace (a cluster's commits are faster: the run may end
// before the kill).
TOLVIN_NOT_ON_CLUSTER("BackfillCounts.FaultsAndAKilledRunEndWithExactCounters");

namespace tolvin::test::backfill {
namespace {

const std::string kProgram = "tolvin-backfill-counts";

// Counters are planted and compared as eight bytes with the low byte first: 99 becomes the byte
// 0x63 followed by seven zero bytes.
std::string le64(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

// Builds the program's last line with its seconds already masked, so it must be compared with text
// that went through secs_masked: "in 3s" there becomes the "in Ns" written here, also in front of
// " [DRY RUN]".
std::string summary(uint64_t mailboxes, uint64_t counted, uint64_t messages, uint64_t errors, bool dry = false) {
  return "done: " + std::to_string(mailboxes) + " mailboxes seen, " + std::to_string(counted) + " counted (" +
         std::to_string(messages) + " messages), " + std::to_string(errors) + " errors in Ns" +
         (dry ? " [DRY RUN]" : "") + "\n";
}

class BackfillCounts : public BackfillCell {
 protected:
  struct Box {
    std::string tenant, account, mailbox;
  };
  std::string count_key(const Box& b) { return Keyspace::message_count(b.tenant, b.account, b.mailbox); }
  // The records of the mailbox, counted straight from the cell.
  uint64_t records(const Box& b) { return prefixed(Keyspace::message_uid_prefix(b.tenant, b.account, b.mailbox)).size(); }

  // Mailboxes with a drifted, a missing, a zero and a right counter, and one
  // whose records are all gone but whose counter is not.
  std::vector<Box> fill() {
    const std::vector<Box> boxes = {{"acme", "ann@acme.test", "INBOX"},      {"acme", "ann@acme.test", "INBOX.Sent"},
                                    {"acme", "bob@acme.test", "INBOX"},      {"zeta", "cy@zeta.test", "INBOX"},
                                    {"zeta", "cy@zeta.test", "INBOX.Sent"}};
    // The boxes get 3, 7, 11, 15 and 19 messages, so a count credited to the wrong mailbox shows
    // up. Each conversation number is used once (box 2 takes 200 to 210), and every message is its
    // conversation's first.
    for (std::size_t b = 0; b < boxes.size(); ++b)
      for (std::size_t i = 0; i < 3 + 4 * b; ++i)
        append(boxes[b].tenant, boxes[b].account, boxes[b].mailbox,
               conversation_message("x.test", static_cast<int>(b * 100 + i), 0, 300));
    // From here the counters are spoiled by raw writes past the store: 99 against 3 records, no
    // counter against 7, and zero against 11. boxes[3] keeps the counter that its appends left.
    put_raw(count_key(boxes[0]), le64(99));
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear(count_key(boxes[1])); });
    put_raw(count_key(boxes[2]), le64(0));
    const std::string gone = Keyspace::message_uid_prefix(boxes[4].tenant, boxes[4].account, boxes[4].mailbox);
    // Clears only the 19 records; the counter row is not touched and still tells of messages that
    // no longer exist.
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(gone, Keyspace::prefix_end(gone)); });
    return boxes;
  }
};

TEST_F(BackfillCounts, RepairsEveryCounter) {
  const std::vector<Box> boxes = fill();
  uint64_t total = 0;
  // The sum is 3 + 7 + 11 + 15 + 0 = 36, because the last mailbox was emptied.
  for (const auto& b : boxes) total += records(b);

  const Rows before = rows(Keyspace::all_tenants_prefix(), "t\x01");
  RunResult r = run_program(kProgram, {"--dry-run", "--concurrency", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Concurrency 0 is expected to run as 1. All five mailboxes are seen, including the one without
  // a counter and the one without records, yet a dry run reports none as counted.
  EXPECT_EQ(secs_masked(r.err),
            "walking 1 shard(s) of ~64 MiB, recount concurrency 1\n" + summary(5, 0, 0, 0, true));
  EXPECT_EQ(rows(Keyspace::all_tenants_prefix(), "t\x01"), before);

  // A repeated option is refused before the walk.
  r = run_program(kProgram, {"--concurrency", "4", "--concurrency", "9"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("--concurrency is given more than once\n")) << r.err;
  r = run_program(kProgram, {"--concurrency", "4"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secs_masked(r.err), "walking 1 shard(s) of ~64 MiB, recount concurrency 4\n" + summary(5, 5, total, 0));
  EXPECT_EQ(r.out, "");
  for (const auto& b : boxes) EXPECT_EQ(show(get_raw(count_key(b)).value_or("<none>")), show(le64(records(b))));
}

TEST_F(BackfillCounts, CountersStayExactWhileAnAppenderRuns) {
  const std::vector<Box> boxes = fill();
  // Enough mailboxes that the run overlaps the appends.
  for (int i = 0; i < 40; ++i) append("acme", "m" + std::to_string(i) + "@acme.test", "INBOX", "Subject: x\r\n\r\ny");
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread appender([&] {
    while (!stop.load()) {
      // Appends go round the three mailboxes whose counters were spoiled, so new messages land
      // where the recount has something to repair.
      const Box& b = boxes[static_cast<std::size_t>(appended.load()) % 3];
      store_->append_message(b.tenant, b.account, b.mailbox, "Subject: during\r\n\r\n" + std::to_string(appended.load()),
                             {});
      appended.fetch_add(1);
    }
  });
  // Three appends mean each of those mailboxes has had one, and the appender is known to be
  // running before the program starts.
  ASSERT_TRUE(eventually([&] { return appended.load() >= 3; }));
  RunResult r = run_program(kProgram, {"--concurrency", "1", "--chunk", "1"});
  ASSERT_TRUE(eventually([&] { return appended.load() >= 20; }));
  stop = true;
  // Counter and records are read in separate transactions, so the appender must have ended before
  // they are compared.
  appender.join();
  EXPECT_EQ(r.status, 0) << r.err;
  for (const auto& b : boxes) EXPECT_EQ(show(get_raw(count_key(b)).value_or("<none>")), show(le64(records(b))));
}

TEST_F(BackfillCounts, FaultsAndAKilledRunEndWithExactCounters) {
  std::vector<Box> boxes = fill();
  for (int i = 0; i < 60; ++i) {
    Box b{"acme", "u" + std::to_string(i) + "@acme.test", "INBOX"};
    append(b.tenant, b.account, b.mailbox, "Subject: x\r\n\r\ny");
    append(b.tenant, b.account, b.mailbox, "Subject: x\r\n\r\nz");
    put_raw(count_key(b), le64(7));
    boxes.push_back(b);
  }
  auto check = [&] {
    for (const auto& b : boxes) EXPECT_EQ(show(get_raw(count_key(b)).value_or("<none>")), show(le64(records(b))));
  };
  // A commit_unknown_result leaves open whether the commit took place, so a retried transaction
  // may apply twice; the counters must come out exact either way.
  RunResult r = run_program(kProgram, {}, "not_committed:0.05,commit_unknown_result:0.05,too_old:0.05,short_reply:0.3,commit_unknown_lost:0.05");
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  check();

  // Seven is wrong for every mailbox except boxes[1], which really holds seven records. One
  // counter therefore matches before the child starts, and nine of the ten awaited below are its
  // work.
  for (const auto& b : boxes) put_raw(count_key(b), le64(7));
  {
    test_support::ChildOptions o;
    o.env = env();
    test_support::Child child(program_path(kProgram), {"--concurrency", "1", "--chunk", "1"}, o);
    ASSERT_TRUE(eventually([&] {
      int done = 0;
      for (const auto& b : boxes) done += get_raw(count_key(b)) == le64(records(b));
      return done >= 10;
    }));
    child.kill_now();
    // This status shows that the signal ended the child; a run that had finished first would
    // return its own exit status.
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  // The second run starts from a mix of repaired and wrong counters and must finish the rest.
  r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err;
  check();
}

// The cluster itself goes away in the middle of a run and comes back: the
// program rides it out and every counter ends exact.
class BackfillCountsOnCluster : public BackfillCounts {};

TEST_F(BackfillCountsOnCluster, ServerKilledMidRunAndRestartedEndsWithExactCounters) {
  std::vector<Box> boxes = fill();
  for (int i = 0; i < 300; ++i) {
    Box b{"acme", "u" + std::to_string(i) + "@acme.test", "INBOX"};
    append(b.tenant, b.account, b.mailbox, "Subject: x\r\n\r\ny");
    append(b.tenant, b.account, b.mailbox, "Subject: x\r\n\r\nz");
    put_raw(count_key(b), le64(7));
    boxes.push_back(b);
  }
  auto fixed = [&] {
    int done = 0;
    // A missing counter compares unequal to any number, so it counts as not yet fixed.
    for (const auto& b : boxes) done += get_raw(count_key(b)) == le64(records(b));
    return done;
  };
  test_support::ChildOptions o;
  o.env = env();
  o.capture_stdout = true;
  test_support::Child child(program_path(kProgram), {"--concurrency", "1", "--chunk", "1"}, o);
  ASSERT_TRUE(eventually([&] { return fixed() >= 10; }));
  // With all 305 counters already right, the outage would interrupt no repairs and the test would
  // prove nothing.
  ASSERT_LT(fixed(), static_cast<int>(boxes.size())) << "the run ended before the outage";
  auto& cluster = test_support::PooledCluster::get();
  cluster.kill_server();
  // Down long enough that the run's transactions meet the outage.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  cluster.restart_server();
  // The same process must end with success after the restart; no second run helps it here.
  EXPECT_EQ(child.wait_for(std::chrono::seconds(120)), 0);
  // Read from the restarted server, so repairs committed before the kill must have survived it
  // too.
  for (const auto& b : boxes) EXPECT_EQ(show(get_raw(count_key(b)).value_or("<none>")), show(le64(records(b))));
}

}  // namespace
}  // namespace tolvin::test::backfill
