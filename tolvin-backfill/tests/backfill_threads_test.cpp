// The thread backfill's mailbox worker over a real embedded cell, with the
// database calls watched and, where a case needs it, failed.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "captured_file.hpp"
#include "forwarding_tx.hpp"
#include "tolvin/core/log.hpp"
#include "temp_dir.hpp"
#include "tolvin/backfill/threads.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("ThreadWorker.TwoWorkers*");

namespace {

using tolvin::store::Keyspace;
using tolvin::store::Store;
namespace fdb = tolvin::fdb;
namespace bt = tolvin::backfill::threads;

// Shared by the transactions of one wrapped database. The fields are atomic because two workers
// may run at once.
struct Watch {
  std::atomic<uint64_t> body_reads{0};  // inline body rows read
  // Counts attempts, so a commit that is made to fail is included.
  std::atomic<uint64_t> commits{0};
  // Cast to unsigned, -1 becomes the largest 64-bit value, which the count doesn't reach, so by
  // default no commit fails.
  std::atomic<int64_t> fail_commit{-1};  // this commit (0-based) fails for good
};

class WatchedTx final : public tolvin::test_support::ForwardingTransaction {
 public:
  WatchedTx(fdb::Transaction inner, std::shared_ptr<Watch> w) : ForwardingTransaction(std::move(inner)), w_(std::move(w)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    // The length is given because the literal holds a NUL. Without it the view would end after the
    // 8 letters and also match longer names that start with them.
    if (key.starts_with(std::string_view("blobdata\0", 9))) w_->body_reads.fetch_add(1);
    return inner_.get(key, snapshot);
  }
  void set(std::string_view key, std::string_view value) override {
    writes_ = true;
    inner_.set(key, value);
  }
  // writes_ is tested first, so a read-only commit leaves the counter alone. fetch_add returns the
  // old value, which makes fail_commit = 2 hit the third writing commit. The throw comes before
  // the inner commit, so nothing of that batch is stored.
  void commit() override {
    // Only transactions that write count: reads commit too.
    if (writes_ && w_->commits.fetch_add(1) == static_cast<uint64_t>(w_->fail_commit.load()))
      throw fdb::Error(fdb::code::io_error);
    inner_.commit();
  }
  void reset() override {
    // A transaction object used again after a reset must not count as a writer because of its
    // earlier use.
    writes_ = false;
    inner_.reset();
  }
  void on_error(const fdb::Error& e) override {
    writes_ = false;
    inner_.on_error(e);
  }

 private:
  std::shared_ptr<Watch> w_;
  bool writes_ = false;
};


class ThreadWorker : public ::testing::Test {
 protected:
  tolvin::test_support::TempDir dir;
  fdb::Database cell = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<Watch> watch = std::make_shared<Watch>();
  fdb::Database watched = tolvin::test_support::wrapping<WatchedTx>(cell, watch);
  Store writer{cell};   // fills the cell, thread linking off
  Store store{watched};  // the worker's handle

  ThreadWorker() {
    writer.with_inline_max(90000);
    store.with_inline_max(90000);
    // Set on this handle and not on the writer, so that fill() leaves messages for the worker to
    // link.
    store.link_threads = true;
  }
  // Builds one chain of replies: message 3 names m2 as its parent, message 2 names m1, and message
  // 1 has no parent.
  void fill(int n) {
    for (int i = 1; i <= n; ++i) {
      std::string body = "Message-ID: <m" + std::to_string(i) + "@x>\r\n";
      if (i > 1) body += "In-Reply-To: <m" + std::to_string(i - 1) + "@x>\r\n";
      body += "\r\nbody " + std::to_string(i);
      writer.append_message("t", "a@x", "INBOX", body, {});
    }
  }
  // Thread rows of the mailbox, read reply by reply.
  std::size_t threaded() {
    const std::string p = Keyspace::message_thread_prefix("t", "a@x", "INBOX");
    std::size_t n = 0;
    std::string from = p;
    for (;;) {
      // Each reply is read in a new transaction, so the total is exact only once the workers have
      // stopped.
      auto r = fdb::read(cell, [&](fdb::Transaction& tx) { return tx.get_range(from, Keyspace::prefix_end(p)).get(); });
      // A thread row has exactly 8 bytes after the prefix; rows of another length under it are
      // skipped. The comparison adds 0 or 1.
      for (const auto& kv : r.kvs) n += kv.key.size() == p.size() + 8;
      // The empty check also guards back() below, in case a reply says there is more but holds no
      // rows.
      if (!r.more || r.kvs.empty()) return n;
      // With a NUL appended this is the smallest key after the last one read, so no row is counted
      // twice or left out.
      from = r.kvs.back().key + '\0';
    }
  }
};

TEST_F(ThreadWorker, ASecondRunReadsNoBody) {
  fill(10);
  bt::Stats first;
  bt::link_mailbox(store, "t", "a@x", "INBOX", 4, first);
  EXPECT_EQ(first.linked.load(), 10u);
  EXPECT_EQ(watch->body_reads.load(), 10u);
  EXPECT_EQ(watch->commits.load(), 3u);  // 4 + 4 + 2
  watch->body_reads = 0;
  watch->commits = 0;
  bt::Stats second;
  bt::link_mailbox(store, "t", "a@x", "INBOX", 4, second);
  // The second run still goes over the 10 messages, but recognises them as linked without fetching
  // a body or committing a write.
  EXPECT_EQ(second.messages.load(), 10u);
  EXPECT_EQ(second.already.load(), 10u);
  EXPECT_EQ(second.linked.load(), 0u);
  EXPECT_EQ(watch->body_reads.load(), 0u);
  EXPECT_EQ(watch->commits.load(), 0u);
}

TEST_F(ThreadWorker, AFailureInTheThirdBatchKeepsTheFirstTwo) {
  fill(10);
  // Filling the mailbox may already have moved the state, so the test compares the difference.
  const uint64_t before = writer.email_state("t", "a@x");
  // Batches of 3 cover messages 1-3, 4-6, 7-9 and 10. The third commit fails for good, so 7-9 are
  // lost and 10 isn't reached.
  watch->fail_commit = 2;
  bt::Stats s;
  // The injected fdb::Error leaves the worker as a StoreError.
  EXPECT_THROW(bt::link_mailbox(store, "t", "a@x", "INBOX", 3, s), tolvin::store::StoreError);
  // Only committed batches are counted: 3 + 3.
  EXPECT_EQ(s.linked.load(), 6u);
  EXPECT_EQ(threaded(), 6u);
  // The state moves once per committed batch, not once per message: 2 steps for 6 messages.
  EXPECT_EQ(writer.email_state("t", "a@x"), before + 2);
}

TEST_F(ThreadWorker, AFailedMailboxIsReportedAndTheRunEndsWithStatusOne) {
  fill(5);
  writer.append_message("t", "b@x", "INBOX", "Message-ID: <b@x>\r\n\r\nb", {});
  watch->fail_commit = 0;  // the first link transaction: a@x's INBOX
  tolvin::testing::Captured lines, summary;
  tolvin::log::Capture events(tolvin::log::Level::Warn);
  bt::Options o;
  // With one mailbox at a time the order is fixed. With more, b@x might make the first writing
  // commit and take the failure.
  o.concurrency = 1;
  bt::Stats s;
  EXPECT_EQ(bt::run(store, o, s, tolvin::backfill::walk::Output{lines.file(), summary.file()}), 1);
  EXPECT_EQ(lines.text(), "walking 1 shard(s) of ~64 MiB, 1 mailbox(es) at a time, 32 messages per txn\n");
  // The error count is per mailbox: the 5 messages of a@x were scanned but not linked and give 1
  // error, while the message of b@x is the 1 linked.
  EXPECT_TRUE(summary.text().starts_with(
      "done: 2 mailboxes, 6 messages scanned, 1 linked, 0 already linked, 0 unreadable, 1 errors in "))
      << summary.text();
  auto failed = events.with_message("thread backfill failed for a mailbox");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "tolvin_backfill_threads");
  std::vector<std::string> fields;
  for (const auto& f : failed[0].fields) fields.push_back(f.name + "=" + f.value);
  // Comparing the whole vector also pins the order of the fields and rules out extra ones.
  EXPECT_EQ(fields, (std::vector<std::string>{"error=fdb: " + std::string(fdb::error_message(fdb::code::io_error)),
                                              "tenant=t", "account=a@x", "mailbox=INBOX"}));
}

TEST_F(ThreadWorker, TwoWorkersOnOneMailboxLinkEachMessageOnce) {
  // As when two shards both find a mailbox that straddles their boundary.
  fill(40);
  const uint64_t before = writer.email_state("t", "a@x");
  bt::Stats s;
  // Batches of one message give the two threads the most commits to collide on. A worker that
  // loses a race must find the message linked on its retry and not count it.
  std::thread other([&] { bt::link_mailbox(store, "t", "a@x", "INBOX", 1, s); });
  bt::link_mailbox(store, "t", "a@x", "INBOX", 1, s);
  // Both workers must be done before the shared counters and the rows are checked. How many
  // messages each one found already linked depends on timing, so that isn't checked.
  other.join();
  EXPECT_EQ(s.linked.load(), 40u);
  EXPECT_EQ(threaded(), 40u);
  // One "Email" step for each message linked, none for a batch found done.
  EXPECT_EQ(writer.email_state("t", "a@x"), before + 40);
}

}  // namespace
