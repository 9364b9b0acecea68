// Commits handed between processes: a committer that finds the commit lock
// taken leaves its batch to the holder, which runs it in its own SQLite
// transaction. Every transaction lands once, a holder or a committer killed
// anywhere leaves the others going, and nothing that returned is lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "embedded/shared.hpp"
#include "tolvin/core/log.hpp"
#include "embedded_util.hpp"
#include "shared_file.hpp"

namespace tolvin::fdb {
namespace {

using embedded::Clock;
using embedded::SharedState;
using testing::Child;
using testing::TempDir;
using testing::value_of;

// The cell exists before processes race to open it.
void create_cell(const std::string& dir) {
  Database db = Database::open_embedded(dir);
  run(db, [](Transaction& tx) { tx.set("created", "1"); });
}

TEST(HandOn, CommitsOfManyProcessesLandOnceAndShareSQLiteTransactions) {
  constexpr int kProcesses = 6, kEach = 150;
  TempDir dir;
  create_cell(dir.path());
  std::vector<std::unique_ptr<Child>> children;
  for (int p = 0; p < kProcesses; ++p)
    children.push_back(std::make_unique<Child>(
        std::vector<std::string>{"append", dir.path(), "p" + std::to_string(p), std::to_string(kEach)},
        /*capture=*/true));
  uint64_t applied = 0, batches = 0;
  for (auto& c : children) {
    std::string line;
    ASSERT_TRUE(c->read_line(line));
    uint64_t a = 0, b = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "applied %" SCNu64 " %" SCNu64, &a, &b), 2) << line;
    applied += a;
    batches += b;
    EXPECT_EQ(c->wait(), 0);
  }
  // Each process applied its own transactions and those handed to it: each
  // one exactly once, in fewer SQLite transactions than there were commits.
  EXPECT_EQ(applied, uint64_t{kProcesses} * kEach);
  EXPECT_LT(batches, applied);
  Database db = Database::open_embedded(dir.path());
  for (int p = 0; p < kProcesses; ++p) {
    const std::string name = "p" + std::to_string(p);
    EXPECT_EQ(from_le64(value_of(db, name + "/count")), kEach);
    auto rows = testing::read_all(db, name + "/row/", name + "/row0");
    ASSERT_EQ(rows.size(), size_t{kEach}) << name;
    for (const auto& kv : rows) {
      int64_t n = std::stoll(kv.key.substr(name.size() + 5));
      EXPECT_EQ(kv.value, std::string(2000, static_cast<char>('a' + n % 26))) << kv.key;
    }
  }
}

// What a stream writer printed: each sequence number whose commit returned.
struct Stream {
  std::string prefix;
  std::unique_ptr<Child> child;
  long last = -1;
  bool killed = false;

  // Reads its lines until it has printed `seq`; false when it ended first.
  bool reach(long seq) {
    std::string line;
    while (last < seq && child->read_line(line)) last = std::stol(line);
    return last >= seq;
  }
};

// Every sequence a writer printed is there whole, and at most the one in
// flight when it was killed landed unreported.
void expect_stream(Database& db, const Stream& s) {
  std::map<long, int> parts;
  for (const auto& kv : testing::read_all(db, s.prefix + "seq/", s.prefix + "seq0")) {
    long seq = std::stol(kv.key.substr(s.prefix.size() + 4, 12));
    ++parts[seq];
    EXPECT_EQ(kv.value.substr(kv.value.find_first_not_of(kv.value[0])), std::to_string(seq));
  }
  ASSERT_FALSE(parts.empty()) << s.prefix;
  long newest = parts.rbegin()->first;
  EXPECT_GE(newest, s.last) << s.prefix;
  EXPECT_LE(newest, s.last + 1) << s.prefix;
  for (long q = 0; q <= newest; ++q) {
    ASSERT_EQ(parts.count(q), 1u) << s.prefix << " sequence " << q << " is missing";
    EXPECT_EQ(parts[q], 4) << s.prefix << " sequence " << q << " is incomplete";
  }
  EXPECT_EQ(value_of(db, s.prefix + "last"), std::to_string(newest));
}

TEST(HandOn, WritersKilledAmongOthersLoseNoReturnedCommitAndStopNobody) {
  constexpr int kSteady = 3, kKilled = 12;
  TempDir dir;
  create_cell(dir.path());
  std::vector<Stream> steady, killed;
  for (int i = 0; i < kSteady; ++i) {
    Stream s;
    s.prefix = "s" + std::to_string(i) + "/";
    s.child = std::make_unique<Child>(std::vector<std::string>{"stream", dir.path(), s.prefix}, true);
    steady.push_back(std::move(s));
  }
  for (auto& s : steady) ASSERT_TRUE(s.reach(20));
  // One writer after another is killed in the middle of its commits, at a
  // moment set by the steady ones' progress rather than its own: handing its
  // batch on, holding the lock with theirs taken, or waiting for a sync.
  for (int i = 0; i < kKilled; ++i) {
    Stream k;
    k.prefix = "k" + std::to_string(i) + "/";
    k.child = std::make_unique<Child>(std::vector<std::string>{"stream", dir.path(), k.prefix}, true);
    ASSERT_TRUE(k.reach(10));
    Stream& s = steady[static_cast<size_t>(i) % steady.size()];
    ASSERT_TRUE(s.reach(s.last + 5 + i % 7));
    k.child->kill_now();
    std::string line;
    while (k.child->read_line(line)) k.last = std::stol(line);  // lines already written
    EXPECT_GT(k.child->wait(), 128);
    killed.push_back(std::move(k));
  }
  // The steady writers go on.
  for (auto& s : steady) {
    long before = s.last;
    ASSERT_TRUE(s.reach(before + 50)) << s.prefix;
  }
  for (auto& s : steady) {
    s.child->kill_now();
    std::string line;
    while (s.child->read_line(line)) s.last = std::stol(line);
    s.child->wait();
  }
  Database db = Database::open_embedded(dir.path());
  for (const auto& s : steady) expect_stream(db, s);
  for (const auto& k : killed) expect_stream(db, k);
  run(db, [](Transaction& tx) { tx.set("after", "kills"); });
  EXPECT_EQ(value_of(db, "after"), "kills");
}

class SharedSlots : public testing::SharedFile {
 protected:
  // An engine's state with its slot claimed (on its first turn at the lock).
  std::unique_ptr<SharedState> with_slot() {
    auto s = SharedState::open(path, wal);
    if (!s || !s->lock_commits(in(2000))) return nullptr;
    s->unlock_commits();
    return s;
  }
};

TEST_F(SharedSlots, TheHolderTakesABatchAndItsOwnerGetsTheResultsAndTheSync) {
  auto holder = with_slot();
  auto owner = with_slot();
  ASSERT_TRUE(holder && owner);
  ASSERT_TRUE(owner->can_hand_on(100));
  EXPECT_FALSE(owner->can_hand_on(1u << 20));  // larger than a slot: committed by its owner
  ASSERT_TRUE(holder->lock_commits(in(1000)));
  int errors[3] = {-1, -1, -1};
  int64_t ticket = -1;
  SharedState::Handed handed = SharedState::Handed::Expired;
  std::thread t([&] { handed = owner->hand_on("three requests", 3, in(10'000), in(20'000), errors, &ticket); });
  std::vector<SharedState::Taken> taken;
  while (taken.empty()) taken = holder->take_batches(128, 16u << 20);  // once the owner has left it
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].batch, "three requests");
  EXPECT_EQ(taken[0].count, 3u);
  const int results[3] = {0, code::not_committed, 0};
  holder->finish(taken[0].slot, results, 3, 42);
  t.join();
  holder->unlock_commits();
  EXPECT_EQ(handed, SharedState::Handed::Done);
  EXPECT_EQ(errors[0], 0);
  EXPECT_EQ(errors[1], code::not_committed);
  EXPECT_EQ(errors[2], 0);
  EXPECT_EQ(ticket, 42);
  EXPECT_TRUE(holder->take_batches(128, 16u << 20).empty());
}

TEST_F(SharedSlots, ABatchNobodyTookByItsDeadlineIsWithdrawn) {
  auto holder = with_slot();
  auto owner = with_slot();
  ASSERT_TRUE(holder && owner);
  ASSERT_TRUE(holder->lock_commits(in(1000)));
  int errors[1] = {-1};
  int64_t ticket = -1;
  auto start = Clock::now();
  SharedState::Handed handed = SharedState::Handed::Done;
  std::thread([&] { handed = owner->hand_on("late", 1, in(150), in(5'000), errors, &ticket); }).join();
  EXPECT_EQ(handed, SharedState::Handed::Expired);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_TRUE(holder->take_batches(128, 16u << 20).empty());  // never run
  holder->unlock_commits();
}

TEST_F(SharedSlots, BatchesTakenByAHolderThatDiedAreReportedUnknown) {
  auto owner = with_slot();
  ASSERT_TRUE(owner);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto holder = SharedState::open(path, wal);
    if (!holder || !holder->lock_commits(in(5000))) _exit(1);
    if (write(ready[1], "x", 1) != 1) _exit(1);
    // Takes the batch once it is there and dies with it and the lock.
    auto until = in(10'000);
    while (Clock::now() < until)
      if (!holder->take_batches(128, 16u << 20).empty()) _exit(0);
    _exit(2);
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  close(ready[0]);
  int errors[2] = {-1, -1};
  int64_t ticket = -1;
  auto handed = owner->hand_on("two", 2, in(20'000), in(30'000), errors, &ticket);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(handed, SharedState::Handed::Done);
  EXPECT_EQ(errors[0], code::commit_unknown_result);
  EXPECT_EQ(errors[1], code::commit_unknown_result);
  EXPECT_EQ(ticket, 0);
  ASSERT_TRUE(owner->lock_commits(in(2000)));  // the lock goes on
  owner->unlock_commits();
}

// A process stopped (Ctrl-Z, a debugger) while it holds the commit lock: the
// others' commits fail within their window, as too old, instead of waiting
// for it, each process says once which process holds the lock, and once it
// goes on so do they.
TEST(Stall, AStoppedHolderOfTheCommitLockFailsTheOthersCommitsInTime) {
  TempDir dir;
  create_cell(dir.path());
  Database db = Database::open_embedded(dir.path());
  run(db, [](Transaction& tx) { tx.set("ready", "1"); });  // set up before the lock is held
  Child writer({"stream", dir.path()}, /*capture=*/true);
  auto shared = SharedState::open(dir.path() + "/cell.shared", dir.path() + "/cell.sqlite-wal");
  ASSERT_TRUE(shared);
  // Stopped where it holds the lock: tried after each commit it reports, for
  // as long as a loaded machine takes to land one stop inside a commit.
  bool holding = false;
  std::string line;
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (!holding && Clock::now() < give_up) {
    ASSERT_TRUE(writer.read_line(line));
    ASSERT_EQ(kill(writer.pid(), SIGSTOP), 0);
    // The stop lands once the process is no longer running.
    int status = 0;
    ASSERT_EQ(waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
    // A writer that ended instead would be taken for one stopped holding it.
    ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended (wait status " << status << ")";
    holding = shared->holder() == writer.pid();
    if (!holding) {
      ASSERT_EQ(kill(writer.pid(), SIGCONT), 0);
    }
  }
  ASSERT_TRUE(holding) << "the writer never stopped holding the commit lock";
  log::Capture logs;
  struct Case {
    const char* name;
    bool reads;
  };
  const std::vector<Case> cases = {{"a blind write", false}, {"a reader", true}};
  std::vector<int> codes(cases.size());
  std::vector<Clock::duration> took(cases.size());
  std::vector<std::thread> committers;
  for (size_t i = 0; i < cases.size(); ++i)
    committers.emplace_back([&, i] {
      Transaction tx = db.create_transaction();
      auto start = Clock::now();
      codes[i] = testing::code_of([&] {
        if (cases[i].reads) tx.get("created").get();
        tx.set(std::string("mine/") + cases[i].name, "x");
        tx.commit();
      });
      took[i] = Clock::now() - start;
    });
  for (auto& t : committers) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(codes[i], code::transaction_too_old);
    EXPECT_GE(took[i], std::chrono::seconds(4));
    EXPECT_LT(took[i], std::chrono::seconds(8));
  }
  int named = 0;
  for (const auto& e : logs.events())
    if (const std::string* pid = e.value_of("holder_pid"); pid != nullptr && *pid == std::to_string(writer.pid())) ++named;
  EXPECT_EQ(named, 1);
  ASSERT_EQ(kill(writer.pid(), SIGCONT), 0);
  run(db, [](Transaction& tx) { tx.set("mine", "after"); });
  EXPECT_EQ(value_of(db, "mine"), "after");
  ASSERT_TRUE(writer.read_line(line));  // the writer goes on as well
}

TEST_F(SharedSlots, ABatchAHolderKeepsIsGivenUpAndItsSlotWaitsForTheHolder) {
  auto holder = with_slot();
  auto owner = with_slot();
  ASSERT_TRUE(holder && owner);
  ASSERT_TRUE(holder->lock_commits(in(1000)));
  EXPECT_EQ(holder->holder(), getpid());
  int errors[1] = {-1};
  int64_t ticket = -1;
  SharedState::Handed handed = SharedState::Handed::Done;
  std::thread t([&] { handed = owner->hand_on("kept", 1, in(100), in(300), errors, &ticket); });
  std::vector<SharedState::Taken> taken;
  while (taken.empty()) taken = holder->take_batches(128, 16u << 20);
  t.join();  // the holder keeps the batch past the owner's patience
  EXPECT_EQ(handed, SharedState::Handed::Abandoned);
  // The holder may still write the results: the owner does not hand on
  // through that slot until the lock has been let go.
  EXPECT_FALSE(owner->can_hand_on(10));
  const int results[1] = {0};
  holder->finish(taken[0].slot, results, 1, 7);
  holder->unlock_commits();
  EXPECT_EQ(holder->holder(), 0);
  ASSERT_TRUE(owner->lock_commits(in(1000)));
  owner->unlock_commits();
  EXPECT_TRUE(owner->can_hand_on(10));
}

}  // namespace
}  // namespace tolvin::fdb
