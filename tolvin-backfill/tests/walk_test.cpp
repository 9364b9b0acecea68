// The mailbox walk over a real embedded cell: where it jumps, what it counts,
// how it fails, and what it prints.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "captured_file.hpp"
#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/backfill/walk.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Walk.EdgeCases Walk.ManyShards* Walk.WorkerFailures* MailboxSearch.*");

namespace {

using namespace std::string_literals;
using tolvin::store::Keyspace;
using tolvin::store::MailboxTriple;
using tolvin::store::Shard;
using tolvin::store::Store;
namespace fdb = tolvin::fdb;
namespace walk = tolvin::backfill::walk;
using tolvin::testing::Captured;

// Keys here hold NUL and bytes that are not UTF-8, so failure messages print them through this
// instead of raw.
std::string show(const std::string& s) { return tolvin::core::quoted(s); }

// Counts the range reads of every transaction and fails, without retry, the
// range reads that begin inside [fail_begin, fail_end).
struct ReadLog {
  // Atomic because transactions of shards walked at the same time share one log.
  std::atomic<uint64_t> range_reads{0};
  // Plain strings without a lock: set them before walk::run starts and leave them alone while it
  // runs. An empty fail_end switches the failure off.
  std::string fail_begin, fail_end;
};

// Overrides only get_range. The shared log keeps the counts readable from the test after the
// transactions are gone.
class WatchedTx final : public tolvin::test_support::ForwardingTransaction {
 public:
  WatchedTx(fdb::Transaction inner, std::shared_ptr<ReadLog> log)
      : ForwardingTransaction(std::move(inner)), log_(std::move(log)) {}
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    // Counted before the failure check, so a read that is made to fail counts too.
    log_->range_reads.fetch_add(1);
    // Looks at the begin key alone: a read that starts before fail_begin and runs into the range
    // still succeeds.
    if (!log_->fail_end.empty() && b.key >= log_->fail_begin && b.key < log_->fail_end)
      throw fdb::Error(fdb::code::io_error);
    return inner_.get_range(b, e, o);
  }

 private:
  std::shared_ptr<ReadLog> log_;
};


// The walk raises mailboxes and errors through the pointers in its Job, while the test's worker
// raises worked. A mailbox that was counted but not handed to a worker therefore shows as a
// difference between the two.
struct Counters {
  std::atomic<uint64_t> mailboxes{0}, errors{0}, worked{0};
};

// Two handles reach the same cell: tests fill and inspect it through `cell`, and the walk under
// test goes through `watched`, so the fixture's own reads are neither counted nor failed. The
// members depend on each other in declaration order: the directory must exist before the cell
// opens in it and must outlive it.
class Walk : public ::testing::Test {
 protected:
  tolvin::test_support::TempDir dir;
  fdb::Database cell = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<ReadLog> reads = std::make_shared<ReadLog>();
  fdb::Database watched = tolvin::test_support::wrapping<WatchedTx>(cell, reads);
  Store store{watched};
  Counters n;

  void put(const std::string& key, const std::string& value = "") {
    fdb::run(cell, [&](fdb::Transaction& tx) { tx.set(key, value); });
  }
  // UIDs run from 1 to count, all in one transaction. FoundationDB limits a transaction to 10 MB
  // and a value to 100 kB; the largest call in these tests writes 200 x 2,000 bytes, about 400 kB.
  void messages(const MailboxTriple& m, int count, std::size_t bytes) {
    fdb::run(cell, [&](fdb::Transaction& tx) {
      for (int uid = 1; uid <= count; ++uid)
        tx.set(Keyspace::message(m.tenant, m.account, m.mailbox, uid), std::string(bytes, 'm'));
    });
  }

  // The Job points into the fixture and into both captures, so they must outlive the run. Tests
  // change single callbacks on the returned Job before passing it on.
  walk::Job job(Captured& lines, Captured& summary, std::function<void(const MailboxTriple&)> worker = {}) {
    walk::Job j;
    j.target = "walk_test";
    j.mailboxes = &n.mailboxes;
    j.errors = &n.errors;
    j.worker = worker ? std::move(worker) : [this](const MailboxTriple&) { n.worked.fetch_add(1); };
    j.failed = [](const MailboxTriple&, const std::string&) {};
    j.start_line = [](std::size_t shards) { return "shards " + std::to_string(shards) + "\n"; };
    j.progress_line = [this](double) { return "progress " + std::to_string(n.mailboxes.load()) + "\n"; };
    // The order is mailboxes, worked, errors: one mailbox worked without an error gives "done 1 1
    // 0".
    j.summary_line = [this](double) {
      return "done " + std::to_string(n.mailboxes.load()) + " " + std::to_string(n.worked.load()) + " " +
             std::to_string(n.errors.load()) + "\n";
    };
    // With a tick of ten seconds, a run that ends sooner prints no progress line, which is what
    // lets EdgeCases compare the whole output with the start line alone.
    j.output = walk::Output{lines.file(), summary.file(), std::chrono::milliseconds(10'000)};
    return j;
  }

  // Every distinct mailbox of the cell, and for each shard the mailboxes
  // having a key inside it, read straight from the cell.
  std::set<std::tuple<std::string, std::string, std::string>> all_mailboxes() {
    std::set<std::tuple<std::string, std::string, std::string>> out;
    for (const auto& k : all_keys())
      if (auto t = Keyspace::parse_mailbox_key(k)) out.emplace(t->tenant, t->account, t->mailbox);
    return out;
  }
  // The count a complete walk should reach. The set is new for each shard, so a mailbox counts
  // once in every shard that holds one of its keys: one whose messages cross a single boundary
  // adds 2, not 1.
  uint64_t mailbox_hits(const std::vector<Shard>& shards) {
    uint64_t hits = 0;
    const auto keys = all_keys();
    for (const auto& s : shards) {
      std::set<std::tuple<std::string, std::string, std::string>> in;
      // Half-open, so a key equal to s.end belongs to the next shard and is not counted twice.
      for (const auto& k : keys)
        if (k >= s.begin && k < s.end)
          if (auto t = Keyspace::parse_mailbox_key(k)) in.emplace(t->tenant, t->account, t->mailbox);
      hits += in.size();
    }
    return hits;
  }
  std::vector<std::string> all_keys() {
    std::vector<std::string> keys;
    // The s suffix keeps the NUL; a plain literal would end at it. The bounds take in exactly the
    // keys that begin with "t" and a 00 byte.
    std::string from = "t\x00"s;
    for (;;) {
      fdb::RangeOptions o;
      o.mode = fdb::StreamingMode::WantAll;
      auto r = fdb::read(cell, [&](fdb::Transaction& tx) { return tx.get_range(from, "t\x01"s, o).get(); });
      for (auto& kv : r.kvs) keys.push_back(kv.key);
      if (!r.more || r.kvs.empty()) return keys;
      // The last key plus a NUL is the smallest key after it, so the next reply neither repeats
      // nor skips a row.
      from = keys.back() + '\0';
    }
  }
};

// ---- where the walk may jump

// A small alphabet that makes every kind of segment: names, empty ones,
// invalid UTF-8, the words the layout uses, and the 00/01/FF edges.
std::string random_key(std::mt19937& rng) {
  // "\xC3" alone is a UTF-8 lead byte without its continuation, "\xC3\xA9" is a valid character,
  // and "\xFF" occurs in no valid UTF-8.
  static const std::vector<std::string> pieces = {
      "t", "acct", "mbox", "uid", "fti", "thr", "a", "b", "\xC3", "\xC3\xA9", "\xFF", "\x01", ""};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> len(1, 7);
  // Mostly the real shape, sometimes anything.
  std::vector<std::string> segs;
  // Three keys in four are shaped: "acct" is then likely at index 2 and "mbox" at index 4, which
  // leaves the tenant, account and mailbox at 1, 3 and 5.
  bool shaped = rng() % 4 != 0;
  int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (shaped && i == 0) segs.push_back("t");
    else if (shaped && i == 2) segs.push_back(rng() % 5 ? "acct" : pieces[pick(rng)]);
    else if (shaped && i == 4) segs.push_back(rng() % 5 ? "mbox" : pieces[pick(rng)]);
    else segs.push_back(pieces[pick(rng)]);
  }
  // The prefix stands in for segs[0], so joining starts at index 1. The segments t, a, acct, b
  // become t 00 a 00 acct 00 b, and a length of 1 leaves the bare prefix.
  std::string key = "t\x00"s;
  for (std::size_t i = 1; i < segs.size(); ++i) key += segs[i] + (i + 1 < segs.size() ? "\x00"s : ""s);
  if (rng() % 3 == 0) key += '\0';
  return key;
}

// Takes each key as a starting point and checks that no mailbox key lies in [from, to). The seed
// is fixed, so a failure can be repeated.
TEST(MailboxSearch, JumpsNeverPassAMailboxKey) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::set<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.insert(random_key(rng));
    for (const auto& from : keys) {
      std::string to = walk::mailbox_search_from(from);
      // A target before its start could send a walk back over keys it had already seen.
      ASSERT_GE(to, from) << show(from);
      // The loop begins at `from` itself, so a mailbox key must map to itself: a jump away from it
      // would already pass one.
      for (auto it = keys.lower_bound(from); it != keys.end() && *it < to; ++it)
        ASSERT_FALSE(Keyspace::parse_mailbox_key(*it).has_value()) << show(from) << " -> " << show(to)
                                                                   << " passes " << show(*it);
    }
  }
}

// Pins the exact targets. The random test alone would accept a search that returns its input
// unchanged, which skips nothing.
TEST(MailboxSearch, WhereItJumps) {
  const std::string A = Keyspace::account("t1", "ann@x");
  struct Case {
    std::string from, to;
  };
  // A row sorting before "mbox", such as "fti", jumps forward to the account's mailboxes; one
  // sorting after, such as "thr", leaves the account through the 01 byte, which follows every key
  // that continues with 00. Literals are split where a hex digit would follow an escape, since
  // "\x00ab" reads as one escape.
  const std::vector<Case> cases = {
      {A + "\x00"s + "apptok\x00x"s, A + "\x00mbox\x00"s},
      {A + "\x00"s + "fti\x00term\x00INBOX"s, A + "\x00mbox\x00"s},
      {A + "\x00thr\x00"s + "abc"s, A + "\x01"s},
      {A + "\x00undel\x00"s, A + "\x01"s},
      {Keyspace::message("t1", "ann@x", "INBOX", 3), Keyspace::message("t1", "ann@x", "INBOX", 3)},
      {Keyspace::mailbox_scan_skip("t1", "ann@x", "INBOX"), Keyspace::mailbox_scan_skip("t1", "ann@x", "INBOX")},
      {A + "\x00mbox\x00\x00uid"s, A + "\x00mbox\x00\x01"s},            // an empty mailbox name
      {A + "\x00mbox\x00\xC3\x00uid"s, A + "\x00mbox\x00\xC3\x01"s},    // not UTF-8
      {"t\x00t1\x00"s + "ab\x00x"s, "t\x00t1\x00"s + "acct\x00"s},  // a tenant row before the accounts
      {"t\x00t1\x00"s + "dom\x00x.co"s, "t\x00t1\x01"s},        // after them
      {"t\x00\x00"s + "acct"s, "t\x00\x01"s},                           // an empty tenant
      {"t\x00t1\x00"s + "acct\x00\x00mbox"s, "t\x00t1\x00"s + "acct\x00\x01"s},
      {"t\x00t1"s, "t\x00t1"s},
      {A, A},
      {"s"s, "s"s},
  };
  for (const auto& c : cases) EXPECT_EQ(show(walk::mailbox_search_from(c.from)), show(c.to)) << show(c.from);
}

// ---- the walk

TEST_F(Walk, EdgeCases) {
  // The cases share one cell and run in order: the empty one must come first, because the rows
  // written for the second stay for the rest.
  struct Case {
    const char* name;
    int64_t shard_bytes;
    uint64_t chunk;
    bool start_workers;
    bool fail_one_shard;
  };
  const std::vector<Case> cases = {
      {"empty cell", 67108864, 8, true, false},
      {"one shard", 67108864, 8, true, false},
      {"small shards: straddling mailboxes counted once per shard", 20000, 3, true, false},
      {"one byte per shard asked", 0, 1, true, false},
      {"a dry run starts no worker", 20000, 8, false, false},
      {"one shard fails: the others are walked, status 1", 20000, 2, true, true},
  };
  bool filled = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name is the switch, so renaming the empty case would fill the cell for it as well.
    if (std::string(c.name) != "empty cell" && !filled) {
      filled = true;
      messages({"t1", "ann@x", "INBOX"}, 40, 2000);
      messages({"t1", "ann@x", "INBOX.Sent"}, 3, 100);
      messages({"t1", "bob@x", "Big"}, 200, 2000);
      messages({"t2", "cy@y", "INBOX"}, 2, 100);
      put(Keyspace::quota("t1", "ann@x"), std::string(8, '\0'));
      put(Keyspace::state("t1", "bob@x", "Email"), std::string(8, '\0'));
      put("t\x00t2\x00"s + "dom\x00y.example"s, "{}");
      put(Keyspace::account("t2", "cy@y") + "\x00mbox\x00\x00"s + "uid"s, "");  // no mailbox name
    }
    // One fixture serves all cases, so the counts start over here. The failing range is cleared
    // before the shards are computed, since that call also goes through the watched database.
    n.mailboxes = 0;
    n.errors = 0;
    n.worked = 0;
    reads->fail_begin.clear();
    reads->fail_end.clear();
    // The same size goes to walk::run below and nothing is written in between; the expected counts
    // rely on both splits being equal.
    const std::vector<Shard> shards = store.mailbox_scan_shards(c.shard_bytes);
    uint64_t expected = mailbox_hits(shards);
    if (c.fail_one_shard) {
      // The shard holding the start of "Big" fails; the rest are walked whole.
      const std::string big = Keyspace::message("t1", "bob@x", "Big", 1);
      // Only the hits of the failing shard are taken off. "Big" spans several shards, and it still
      // counts in each of the others that holds part of it.
      for (const auto& s : shards)
        if (big >= s.begin && big < s.end) {
          reads->fail_begin = s.begin;
          reads->fail_end = s.end;
          expected -= mailbox_hits({s});
        }
      ASSERT_FALSE(reads->fail_end.empty());
    }
    // Guards the test data: if each mailbox fitted in one shard, the sum would equal the distinct
    // count and counting once per shard would go untested.
    if (c.shard_bytes == 20000) {
      EXPECT_GT(expected, all_mailboxes().size()) << "no mailbox straddles";
    }
    Captured lines, summary;
    tolvin::log::Capture events(tolvin::log::Level::Warn);
    int status = walk::run(store, c.shard_bytes, walk::Settings{2, c.chunk, c.start_workers}, job(lines, summary));
    EXPECT_EQ(n.mailboxes.load(), expected);
    EXPECT_EQ(n.worked.load(), c.start_workers ? expected : 0);
    // A failed shard is one error, however many mailboxes it holds.
    EXPECT_EQ(n.errors.load(), c.fail_one_shard ? 1u : 0u);
    EXPECT_EQ(status, c.fail_one_shard ? 1 : 0);
    auto failed = events.with_message("shard walk failed");
    // ASSERT, because failed[0] is read below.
    ASSERT_EQ(failed.size(), c.fail_one_shard ? 1u : 0u);
    if (c.fail_one_shard) {
      EXPECT_EQ(failed[0].target, "walk_test");
      EXPECT_EQ(*failed[0].value_of("error"), "fdb: " + std::string(fdb::error_message(fdb::code::io_error)));
    }
    EXPECT_EQ(lines.text(), "shards " + std::to_string(shards.size()) + "\n");
    EXPECT_EQ(summary.text(), "done " + std::to_string(expected) + " " +
                                  std::to_string(c.start_workers ? expected : 0) + " " +
                                  std::to_string(c.fail_one_shard ? 1 : 0) + "\n");
  }
}

// A throws a store error, B a standard exception and C succeeds. All three are counted as
// mailboxes, and each failure reaches both the error count and the `failed` callback.
TEST_F(Walk, WorkerFailuresCountAndTheOthersGoOn) {
  messages({"t1", "a@x", "A"}, 2, 10);
  messages({"t1", "a@x", "B"}, 2, 10);
  messages({"t1", "a@x", "C"}, 2, 10);
  std::mutex mu;
  std::map<std::string, std::string> failures;
  Captured lines, summary;
  walk::Job j = job(lines, summary, [&](const MailboxTriple& m) {
    if (m.mailbox == "A") throw tolvin::store::StoreError::fdb("listing broke");
    if (m.mailbox == "B") throw std::logic_error("internal fault");
    n.worked.fetch_add(1);
  });
  j.failed = [&](const MailboxTriple& m, const std::string& error) {
    // Up to four workers run at once and their failures may arrive together, so the map needs the
    // lock.
    std::lock_guard lk(mu);
    failures[m.mailbox] = error;
  };
  EXPECT_EQ(walk::run(store, 67108864, walk::Settings{4, 8, true}, j), 1);
  EXPECT_EQ(n.mailboxes.load(), 3u);
  EXPECT_EQ(n.worked.load(), 1u);
  EXPECT_EQ(n.errors.load(), 2u);
  EXPECT_EQ(failures, (std::map<std::string, std::string>{{"A", "fdb: listing broke"}, {"B", "internal fault"}}));
}

TEST_F(Walk, ManyShardsFewPermitsNeitherDeadlockNorExceedTheBound) {
  for (int i = 0; i < 60; ++i) messages({"t1", "u" + std::to_string(i) + "@x", "INBOX"}, 3, 300);
  const std::vector<Shard> shards = store.mailbox_scan_shards(1);
  // With only a few shards, the walks would hardly have to wait for one another and a deadlock
  // could go unnoticed.
  ASSERT_GT(shards.size(), walk::kMaxShardWalks * 2);
  const uint64_t expected = mailbox_hits(shards);
  for (uint64_t concurrency : {1u, 3u}) {
    SCOPED_TRACE(concurrency);
    n.mailboxes = 0;
    n.worked = 0;
    std::atomic<uint64_t> running{0}, most{0};
    Captured lines, summary;
    walk::Job j = job(lines, summary, [&](const MailboxTriple&) {
      uint64_t now = running.fetch_add(1) + 1;
      uint64_t seen = most.load();
      // Keeps the maximum without a lock. A failed exchange reloads `seen`: with now 2 and seen 1,
      // if another worker stores 3 first, seen becomes 3 and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Work that takes a moment: a database read per mailbox.
      (void)store.email_state("t1", "u1@x");
      running.fetch_sub(1);
      n.worked.fetch_add(1);
    });
    EXPECT_EQ(walk::run(store, 1, walk::Settings{concurrency, 1, true}, j), 0);
    EXPECT_EQ(n.worked.load(), expected);
    EXPECT_LE(most.load(), concurrency);
    EXPECT_GE(most.load(), 1u);
  }
}

TEST_F(Walk, ProgressLinesComeEveryTick) {
  messages({"t1", "a@x", "INBOX"}, 1, 10);
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  Captured lines, summary;
  walk::Job j = job(lines, summary, [&](const MailboxTriple&) {
    // Holds the run open until the ticker has printed twice (or a deadline).
    std::unique_lock lk(mu);
    // The predicate is checked before waiting, so ticks that came earlier count. If none come, the
    // deadline turns a hang into a failure of the tick check below.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return ticks >= 2; });
    n.worked.fetch_add(1);
  });
  j.progress_line = [&](double secs) {
    std::lock_guard lk(mu);
    // Counts lines being built, not lines written, so the worker may be released before the second
    // one is in the output.
    ++ticks;
    cv.notify_all();
    return "progress " + std::to_string(n.mailboxes.load()) + " " + walk::whole_secs(secs) + "s\n";
  };
  j.output.tick = std::chrono::milliseconds(20);
  EXPECT_EQ(walk::run(store, 67108864, walk::Settings{1, 8, true}, j), 0);
  // The ticker starts before the split, so a line may come before the start line.
  const std::string text = lines.text();
  // The start line must appear exactly once, with any number of progress lines around it. The
  // count in those is 0 or 1, as a tick may come before the mailbox is counted.
  EXPECT_TRUE(std::regex_match(text, std::regex("(progress [01] [0-9]+s\n)*shards 1\n(progress [01] [0-9]+s\n)*")))
      << text;
  EXPECT_GE(ticks, 2);
  EXPECT_EQ(summary.text(), "done 1 1 0\n");
}

// Compares the number of range reads before and after the other rows grow by tens of thousands.
// Equal numbers show that the walk jumps over those rows instead of reading through them.
TEST_F(Walk, RowsOutsideMailboxesCostNoScans) {
  // Two tenants, three accounts, mailboxes between rows of every other kind.
  const std::vector<MailboxTriple> boxes = {{"t1", "ann@x", "INBOX"}, {"t1", "ann@x", "INBOX.Sent"},
                                            {"t1", "bob@x", "INBOX"}, {"t2", "cy@y", "INBOX"}};
  for (const auto& m : boxes) messages(m, 30, 200);
  const std::string ann = Keyspace::account("t1", "ann@x");
  // Rows of every kind outside the mailboxes.
  auto rows = [&](uint64_t from, uint64_t to) {
    fdb::run(cell, [&](fdb::Transaction& tx) {
      for (uint64_t i = from; i < to; ++i) {
        tx.set(Keyspace::email_change("t1", "ann@x", i, 0), "change");
        tx.set(ann + "\x00thr\x00"s + std::to_string(i), "thread");
        tx.set(Keyspace::undelete("t1", "ann@x", i, i), "gone");
        tx.set("t\x00t1\x00"s + "dmarc\x00"s + std::to_string(i), "report");
        tx.set("t\x00t1\x00"s + "spam\x00"s + std::to_string(i), "token");
        tx.set(Keyspace::fts_posting("t1", "ann@x", "term", "INBOX", i), "");
      }
    });
  };
  // Written before the first measurement, so that it already includes the jumps over these regions
  // and only their size changes afterwards.
  rows(0, 20);  // more than one scan's worth in every region
  // Starts no workers, so their reads cannot blur the count. The large shard size keeps the cell
  // in one shard both times, as a further split would add reads of its own.
  auto scans = [&] {
    reads->range_reads = 0;
    Captured lines, summary;
    EXPECT_EQ(walk::run(store, 67108864, walk::Settings{2, 8, false}, job(lines, summary)), 0);
    EXPECT_EQ(n.mailboxes.load(), boxes.size());
    n.mailboxes = 0;
    return reads->range_reads.load();
  };
  const uint64_t bare = scans();
  // 50,000 postings and a change log under ann (before her mailboxes), thread
  // and recovery rows after them, and tenant rows after the accounts.
  for (int part = 0; part < 5; ++part)
    fdb::run(cell, [&](fdb::Transaction& tx) {
      // Ten thousand rows per transaction keeps each one well below the size limit.
      for (int i = part * 10000; i < (part + 1) * 10000; ++i) {
        // Spreads the postings over 2,048 terms, about 24 each. Term numbers repeat but the last
        // key part does not: 0 and 2048 both give "term0", under different keys.
        std::string term = "term" + std::to_string(i % 2048);
        tx.set(Keyspace::fts_posting("t1", "ann@x", term, "INBOX", static_cast<uint64_t>(i)), "");
      }
    });
  // Continues where the first 20 left off, so these rows are new and overwrite nothing.
  rows(20, 2000);
  // Exact equality holds only while replies come back whole; this test is not in the fault list at
  // the top, where short replies could change the number of reads.
  EXPECT_EQ(scans(), bare);
}

// 0.5, 1.5 and 2.5 are exact in binary, so they are true ties. Rounding halves up would give 1, 2
// and 3 in place of 0, 2 and 2.
TEST(WholeSecs, RoundsToTheNearestHalvesToEven) {
  EXPECT_EQ(walk::whole_secs(0.0), "0");
  EXPECT_EQ(walk::whole_secs(0.49), "0");
  EXPECT_EQ(walk::whole_secs(0.5), "0");
  EXPECT_EQ(walk::whole_secs(0.51), "1");
  EXPECT_EQ(walk::whole_secs(1.5), "2");
  EXPECT_EQ(walk::whole_secs(2.5), "2");
  EXPECT_EQ(walk::whole_secs(61.7), "62");
}

}  // namespace
