// tolvin-backfill-threads run as a program over a real cell and S3 server.
// Which messages belong together is worked out independently, by Python's
// email parser, from the bodies the test stored.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "backfill_cell.hpp"
#include "tolvin/store/thread.hpp"
#include "runs.hpp"

// The program pages through the cell and retries its commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("BackfillThreads.*");
// Off the cluster: its kill is timed against the engine's pace (a cluster's commits are faster: the run may end
// before the kill).
TOLVIN_NOT_ON_CLUSTER("BackfillThreads.FaultsAndAKilledRunEndWithTheRowsOfACleanRun");

namespace tolvin::test::backfill {
namespace {

const std::string kProgram = "tolvin-backfill-threads";

// The message ids Python reads from each body: its own Message-ID, then those
// of In-Reply-To and References.
const char* kIdsScript = R"PY(
import email, email.policy, re, sys, os
d = sys.argv[1]
for name in sorted(os.listdir(d), key=lambda n: int(n.split('.')[0])):
    with open(os.path.join(d, name), 'rb') as f:
        m = email.message_from_binary_file(f, policy=email.policy.compat32)
    ids = []
    for field in ('Message-ID', 'In-Reply-To', 'References'):
        for v in m.get_all(field) or []:
            ids += re.findall(r'<([^<>\s]+)>', v)
    print(name.split('.')[0], ' '.join(ids))
)PY";

using Partition = std::set<std::set<std::string>>;

std::string where(const Message& m) {
  return m.tenant + "/" + m.account + "/" + m.mailbox + "/" + std::to_string(m.uid);
}

// The conversations of each account: messages connected by a shared id.
Partition expected_partition(const Cell& c) {
  const auto& msgs = c.messages_;
  test_support::TempDir d;
  std::filesystem::create_directory(d / "mail");
  for (std::size_t i = 0; i < msgs.size(); ++i) write_file(d / ("mail/" + std::to_string(i) + ".eml"), msgs[i].body);
  write_file(d / "ids.py", kIdsScript);
  auto r = test_support::run_to_end({"python3", d / "ids.py", d / "mail"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::vector<std::size_t>> holders;  // account and id -> messages
  std::vector<std::size_t> parent(msgs.size());
  for (std::size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  std::function<std::size_t(std::size_t)> root = [&](std::size_t i) {
    return parent[i] == i ? i : parent[i] = root(parent[i]);
  };
  std::istringstream lines(r.out);
  std::string line;
  std::size_t seen = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::size_t idx = 0;
    words >> idx;
    std::string id;
    while (words >> id) holders[msgs[idx].tenant + "/" + msgs[idx].account + " " + id].push_back(idx);
    ++seen;
  }
  EXPECT_EQ(seen, msgs.size());
  for (const auto& [id, list] : holders)
    for (std::size_t i = 1; i < list.size(); ++i) parent[root(list[i])] = root(list[0]);
  std::map<std::size_t, std::set<std::string>> groups;
  for (std::size_t i = 0; i < msgs.size(); ++i) groups[root(i)].insert(where(msgs[i]));
  Partition out;
  for (auto& [r_, g] : groups) out.insert(g);
  return out;
}

// The conversations as the thread rows tell them; every message must have one.
Partition stored_partition(Cell& c) {
  std::map<std::string, std::set<std::string>> by_thread;
  for (const auto& m : c.messages_) {
    auto t = c.get_raw(Keyspace::message_thread(m.tenant, m.account, m.mailbox, m.uid));
    EXPECT_TRUE(t.has_value()) << where(m) << " has no thread row";
    if (t) by_thread[m.tenant + "/" + m.account + " " + *t].insert(where(m));
  }
  Partition out;
  for (auto& [t, g] : by_thread) out.insert(g);
  return out;
}

std::map<std::string, uint64_t> email_states(Cell& c) {
  std::map<std::string, uint64_t> out;
  for (const auto& m : c.messages_) out[m.tenant + "/" + m.account] = c.store_->email_state(m.tenant, m.account);
  return out;
}

// Every row of the tenants' data except the append markers, whose keys are random.
Rows comparable_rows(Cell& c) {
  Rows all = c.rows(Keyspace::all_tenants_prefix(), "t\x01");
  std::erase_if(all, [](const auto& kv) { return kv.first.find(std::string("\0apmark\0", 8)) != std::string::npos; });
  return all;
}

class BackfillThreads : public BackfillCell {
 protected:
  uint64_t email_state(const std::string& tenant, const std::string& account) {
    return store_->email_state(tenant, account);
  }
};

std::string summary(uint64_t mailboxes, uint64_t messages, uint64_t linked, uint64_t already, uint64_t unreadable,
                    uint64_t errors, bool dry = false) {
  return "done: " + std::to_string(mailboxes) + " mailboxes, " + std::to_string(messages) + " messages scanned, " +
         std::to_string(linked) + " linked, " + std::to_string(already) + " already linked, " +
         std::to_string(unreadable) + " unreadable, " + std::to_string(errors) + " errors in Ns" +
         (dry ? " [DRY RUN]" : "") + "\n";
}

const std::string kStart = "walking 1 shard(s) of ~64 MiB, 16 mailbox(es) at a time, 32 messages per txn\n";

TEST_F(BackfillThreads, LinksEveryMessageIntoItsConversationOnceAndResumably) {
  fill_standard();
  const uint64_t n = messages_.size();
  const auto before = email_states(*this);
  const Rows untouched = prefixed(std::string("blobdata\0", 9));

  RunResult r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(secs_masked(r.err), kStart + summary(8, n, n, 0, 0, 0));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(stored_partition(*this), expected_partition(*this));
  // Each mailbox of 9 messages is one batch: "Email" rose once per mailbox.
  for (const auto& [account, state] : email_states(*this)) EXPECT_EQ(state, before.at(account) + 2) << account;
  EXPECT_EQ(prefixed(std::string("blobdata\0", 9)), untouched);

  // Again: nothing left to link, nothing written.
  const Rows after_first = comparable_rows(*this);
  r = run_program(kProgram, {"--concurrency", "3", "--chunk", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secs_masked(r.err), "walking 1 shard(s) of ~64 MiB, 3 mailbox(es) at a time, 32 messages per txn\n" +
                                    summary(8, n, 0, n, 0, 0));
  EXPECT_EQ(comparable_rows(*this), after_first);
}

TEST_F(BackfillThreads, DryRunCountsMailboxesOnly) {
  fill_standard(3);
  const Rows before = comparable_rows(*this);
  RunResult r = run_program(kProgram, {"--batch", "7", "--dry-run", "--shard-bytes", "9223372036854775808"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secs_masked(r.err),
            "walking 1 shard(s) of ~8796093022207 MiB, 16 mailbox(es) at a time, 7 messages per txn\n" +
                summary(8, 0, 0, 0, 0, 0, true));
  EXPECT_EQ(comparable_rows(*this), before);
}

TEST_F(BackfillThreads, BatchSizesAreBounded) {
  for (int i = 0; i < 260; ++i) append("acme", "ann@acme.test", "INBOX", conversation_message("acme.test", i, 0, 200));
  struct Case {
    const char* batch;
    uint64_t per_txn;
  };
  // Each case runs on the messages the previous one left unthreaded.
  const std::vector<Case> cases = {{"1000", 256}, {"0", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.batch);
    // Leave 260 unthreaded messages for the run.
    const std::string thread_prefix = Keyspace::message_thread_prefix("acme", "ann@acme.test", "INBOX");
    fdb::run(db, [&](fdb::Transaction& tx) { tx.clear_range(thread_prefix, Keyspace::prefix_end(thread_prefix)); });
    const uint64_t before = email_state("acme", "ann@acme.test");
    RunResult r = run_program(kProgram, {"--batch", c.batch});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(secs_masked(r.err), "walking 1 shard(s) of ~64 MiB, 16 mailbox(es) at a time, " +
                                      std::to_string(c.per_txn) + " messages per txn\n" +
                                      summary(1, 260, 260, 0, 0, 0));
    EXPECT_EQ(email_state("acme", "ann@acme.test") - before, (260 + c.per_txn - 1) / c.per_txn);
    EXPECT_EQ(prefixed(thread_prefix).size(), 260u);
  }
}

TEST_F(BackfillThreads, AMessageWhoseBodyIsGoneIsLeftForALaterRun) {
  fill_standard(3);
  // A body in S3, removed: the message cannot be read.
  const Message* lost = nullptr;
  for (const auto& m : messages_)
    if (m.body.size() > kInlineMax) lost = &m;
  ASSERT_NE(lost, nullptr);
  const store::BlobId id = store::BlobId::for_bytes(lost->body);
  const std::string object = lost->body;
  store_->blob()->remove(id);

  RunResult r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err;
  const uint64_t n = messages_.size();
  EXPECT_EQ(secs_masked(r.err), kStart + summary(8, n, n - 1, 0, 1, 0));
  EXPECT_FALSE(get_raw(Keyspace::message_thread(lost->tenant, lost->account, lost->mailbox, lost->uid)));

  // With the body back, a second run links it into its conversation.
  store_->blob()->put(object);
  r = run_program(kProgram, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(secs_masked(r.err), kStart + summary(8, n, 1, n - 1, 0, 0));
  EXPECT_EQ(stored_partition(*this), expected_partition(*this));
}

// Twin cells filled alike: one backfilled cleanly, the others under injected
// faults, or killed part-way and run again. All end with the same rows.
void fill_long(Cell& c) {
  // A long mailbox (one batch after another) and the standard cell.
  for (int i = 0; i < 60; ++i)
    c.append("acme", "ann@acme.test", "Archive", Cell::conversation_message("acme.test", 100 + i / 4, i % 4, 1500),
             1'600'000'000 + i);
  c.fill_standard(3);
}

TEST_F(BackfillThreads, FaultsAndAKilledRunEndWithTheRowsOfACleanRun) {
  const std::vector<std::string> args = {"--concurrency", "1", "--batch", "2"};
  fill_long(*this);
  RunResult clean = run_program(kProgram, args);
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(stored_partition(*this), expected_partition(*this));
  const Rows want = comparable_rows(*this);

  {
    SCOPED_TRACE("1020, 1021 and 1007 at 5 %");
    Cell twin(s3_, bucket_);
    fill_long(twin);
    RunResult r = twin.run_program(kProgram, args, "not_committed:0.05,commit_unknown_result:0.05,too_old:0.05,short_reply:0.3,commit_unknown_lost:0.05");
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(comparable_rows(twin), want);
  }
  {
    SCOPED_TRACE("killed part-way, then run again");
    Cell twin(s3_, bucket_);
    fill_long(twin);
    const std::string archive = Keyspace::message_thread_prefix("acme", "ann@acme.test", "Archive");
    test_support::ChildOptions o;
    o.env = twin.env();
    test_support::Child child(program_path(kProgram), args, o);
    ASSERT_TRUE(twin.eventually([&] { return twin.prefixed(archive).size() >= 12; }));
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
    const std::size_t part = twin.prefixed(archive).size();
    EXPECT_LT(part, 60u) << "the run ended before it was killed";
    RunResult r = twin.run_program(kProgram, args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(comparable_rows(twin), want);
  }
}

}  // namespace
}  // namespace tolvin::test::backfill
