// Full-text posting and forward rows, checked commit by commit: a recording
// layer over the embedded engine keeps what every committed transaction read,
// set and cleared.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/cell_util.hpp"
#include "forwarding_tx.hpp"
#include "store/store_cell.hpp"
#include "test_util.hpp"
#include "tolvin/store/error.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Listings, scans and retried commits: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("FtsRows.* FtsRowsFaults.*");
// Not under faults: a reader's own commit is one attempt, whose reply a lost commit would change.
TOLVIN_NOT_UNDER_FAULTS("FtsRows.BatchPostingsConflictWithTheirReaders");
// Not under faults: it counts a batch's one commit, which becomes pieces while its attempts fail.
TOLVIN_NOT_UNDER_FAULTS("FtsRows.BatchGivesEachMessageTheRowsItGetsAlone");
// Off the cluster: it injects the engine's faults, opens a cell of its own or starts helper processes on one.
TOLVIN_NOT_ON_CLUSTER(
    "FtsRows.FailedWriteLeavesTheOldForwardRowAndConverges FtsRows.ForwardTermsDecoding "
    "FtsRows.ForwardValueLayout FtsRows.IndexTransactionsAndRows FtsRows.LargestAnalysisOutputFits "
    "FtsRows.OtherMessagesKeepTheirRows FtsRows.PresentOnlyWritesNothingForAMessageThatIsGone "
    "FtsRows.TenThousandTermsInChunks FtsRows.UnindexTransactionsAndRows FtsRowsFaults.RetriesConverge");

namespace tolvin::store::testing {
namespace {

struct Commit {
  size_t reads = 0;
  std::vector<std::string> sets;
  std::vector<std::string> clears;
  size_t bytes = 0;  // keys and values written or cleared
};

class CommitLog {
 public:
  void add(Commit c) {
    std::lock_guard lk(mu_);
    commits_.push_back(std::move(c));
  }
  std::vector<Commit> take() {
    std::lock_guard lk(mu_);
    return std::exchange(commits_, {});
  }
  // Runs once, just before the next commit of a recorded transaction.
  void before_next_commit(std::function<void()> f) {
    std::lock_guard lk(mu_);
    hook_ = std::move(f);
  }
  std::function<void()> take_hook() {
    std::lock_guard lk(mu_);
    return std::exchange(hook_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Commit> commits_;
  std::function<void()> hook_;
};

// Forwards to a real transaction and logs what it held once its commit succeeded.
class RecordingTx final : public test_support::ForwardingTransaction {
 public:
  RecordingTx(fdb::Transaction inner, std::shared_ptr<CommitLog> log)
      : ForwardingTransaction(std::move(inner)), log_(std::move(log)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    ++pending_.reads;
    return inner_.get(key, snapshot);
  }
  fdb::Future<std::string> get_key(const fdb::KeySelector& sel, bool snapshot) override {
    ++pending_.reads;
    return inner_.get_key(sel, snapshot);
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    ++pending_.reads;
    return inner_.get_range(b, e, o);
  }
  void set(std::string_view key, std::string_view value) override {
    pending_.sets.emplace_back(key);
    pending_.bytes += key.size() + value.size();
    inner_.set(key, value);
  }
  void clear(std::string_view key) override {
    pending_.clears.emplace_back(key);
    pending_.bytes += key.size();
    inner_.clear(key);
  }
  void clear_range(std::string_view b, std::string_view e) override {
    pending_.clears.push_back("range:" + std::string(b));
    inner_.clear_range(b, e);
  }
  void atomic_op(std::string_view key, std::string_view param, fdb::MutationType type) override {
    pending_.sets.push_back("atomic:" + std::string(key));
    inner_.atomic_op(key, param, type);
  }
  void commit() override {
    if (auto hook = log_->take_hook()) hook();
    inner_.commit();
    log_->add(std::exchange(pending_, {}));
  }
  void on_error(const fdb::Error& e) override {
    pending_ = {};
    inner_.on_error(e);
  }
  void reset() override {
    pending_ = {};
    inner_.reset();
  }

 private:
  std::shared_ptr<CommitLog> log_;
  Commit pending_;
};

class RecordingDb final : public fdb::DatabaseImpl {
 public:
  RecordingDb(fdb::Database inner, std::shared_ptr<CommitLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    return std::make_unique<RecordingTx>(inner_.create_transaction(), log_);
  }
  std::string describe() const override { return inner_.describe(); }

 private:
  mutable fdb::Database inner_;
  std::shared_ptr<CommitLog> log_;
};

const std::string T = "acme";
const std::string A = "ann@acme.test";
const std::string M = "INBOX";

std::string joined(const std::vector<std::string>& terms) {
  std::string out;
  for (size_t i = 0; i < terms.size(); ++i) out += (i ? std::string(1, '\0') : "") + terms[i];
  return out;
}

// "t00000", "t00001", ...: n terms in ascending order.
std::vector<std::string> numbered(size_t n, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < from + n; ++i) {
    std::string d = std::to_string(i);
    out.push_back("t" + std::string(5 - d.size(), '0') + d);
  }
  return out;
}

class FtsRows : public ::testing::Test {
 protected:
  TempDir dir;
  fdb::Database cell = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<CommitLog> log = std::make_shared<CommitLog>();
  fdb::Database db{std::make_shared<RecordingDb>(cell, log), fdb::Backend::Embedded};
  Store store{db};

  // Account-wide prefix of the postings: A 00 "fti" 00.
  const std::string fti = Keyspace::account(T, A) + std::string("\0fti\0", 5);

  std::string forward_key(uint64_t uid, const std::string& box = M) const {
    return Keyspace::fts_forward(T, A, box, uid);
  }
  std::string posting(const std::string& term, uint64_t uid, const std::string& box = M) const {
    return Keyspace::fts_posting(T, A, term, box, uid);
  }
  std::optional<std::string> forward_value(uint64_t uid, const std::string& box = M) {
    return fdb::read(cell, [&](fdb::Transaction& tx) { return tx.get(forward_key(uid, box)).get(); });
  }
  // Terms with a posting for this uid, in key order (read behind the recorder).
  std::vector<std::string> posted(uint64_t uid, const std::string& box = M) {
    auto keys = fdb::read(cell, [&](fdb::Transaction& tx) {
      return range_keys(tx, fti, Keyspace::prefix_end(fti), false);
    });
    std::vector<std::string> out;
    for (const auto& k : keys) {
      std::string term = k.substr(fti.size(), k.find('\0', fti.size()) - fti.size());
      if (k == posting(term, uid, box)) out.push_back(term);
    }
    return out;
  }
  void seed(uint64_t uid, const std::optional<std::string>& forward, const std::vector<std::string>& postings,
            const std::string& box = M) {
    // Postings a few thousand to a transaction, so that long keys fit.
    for (size_t at = 0; at == 0 || at < postings.size(); at += 4096)
      fdb::run(cell, [&](fdb::Transaction& tx) {
        if (forward && at == 0) tx.set(forward_key(uid, box), *forward);
        for (size_t i = at; i < postings.size() && i < at + 4096; ++i) tx.set(posting(postings[i], uid, box), "");
      });
  }

  // One line per commit: "read", "clear forward mango", "write forward apple
  // kiwi", "write 4096" (the forward key, then the posting terms or their count).
  std::vector<std::string> summary(uint64_t uid, const std::string& box = M) {
    std::vector<std::string> out;
    for (const auto& c : log->take()) {
      std::string s;
      auto part = [&](const char* verb, const std::vector<std::string>& keys) {
        if (keys.empty()) return;
        if (!s.empty()) s += "; ";
        s += verb;
        std::vector<std::string> terms;
        for (const auto& k : keys) {
          if (k == forward_key(uid, box)) {
            s += " forward";
            continue;
          }
          if (!k.starts_with(fti)) {
            terms.push_back("?" + show(k));
            continue;
          }
          std::string term = k.substr(fti.size(), k.find('\0', fti.size()) - fti.size());
          terms.push_back(k == posting(term, uid, box) ? term : "?" + show(k));
        }
        if (terms.size() <= 5) {
          for (const auto& t : terms) s += " " + t;
        } else {
          s += " " + std::to_string(terms.size());
        }
      };
      part("clear", c.clears);
      part("write", c.sets);
      if (s.empty()) s = c.reads ? "read" : "nothing";
      out.push_back(s);
    }
    return out;
  }
};

using Strings = std::vector<std::string>;

struct IndexCase {
  const char* name;
  std::optional<std::string> forward_before;
  Strings postings_before;
  Strings terms;
  Strings commits;
  std::optional<std::string> forward_after;
  Strings postings_after;
};

std::vector<IndexCase> index_cases() {
  const std::string three = std::string("apple\0mango\0zebra", 17);
  return {
      {"first indexing of three terms", std::nullopt, {}, {"zebra", "apple", "mango"},
       {"read", "write forward apple mango zebra"}, three, {"apple", "mango", "zebra"}},
      {"the same terms again", three, {"apple", "mango", "zebra"}, {"apple", "mango", "zebra"},
       {"read", "write forward apple mango zebra"}, three, {"apple", "mango", "zebra"}},
      {"one term replaced", three, {"apple", "mango", "zebra"}, {"apple", "kiwi", "zebra"},
       {"read", "clear mango", "write forward apple kiwi zebra"}, std::string("apple\0kiwi\0zebra", 16),
       {"apple", "kiwi", "zebra"}},
      {"an empty set clears the postings and the forward row", three, {"apple", "mango", "zebra"}, {},
       {"read", "clear apple mango zebra", "clear forward"}, std::nullopt, {}},
      {"an empty set for a message never indexed", std::nullopt, {}, {}, {"read"}, std::nullopt, {}},
      {"duplicates and disorder in the given set", std::nullopt, {}, {"b", "a", "b", "c", "a"},
       {"read", "write forward a b c"}, std::string("a\0b\0c", 5), {"a", "b", "c"}},
      {"stale terms are cleared in stored order", std::string("zebra\0apple", 11), {"zebra", "apple"}, {"kiwi"},
       {"read", "clear zebra apple", "write forward kiwi"}, "kiwi", {"kiwi"}},
      {"empty and non-UTF-8 fragments of the old row are ignored", std::string("apple\0\0\xFF\xFE\0mango\0", 16),
       {"apple", "mango"}, {"mango"}, {"read", "clear apple", "write forward mango"}, "mango", {"mango"}},
      {"an old row listing nothing valid", std::string("\0\xC3", 2), {}, {}, {"read", "clear forward"},
       std::nullopt, {}},
      {"multi-byte terms sort by bytes", std::nullopt, {}, {"\xC3\xA9t\xC3\xA9", "zoo", "\xE6\x97\xA5\xE6\x9C\xAC"},
       {"read", "write forward zoo \xC3\xA9t\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
       "zoo" + std::string(1, '\0') + "\xC3\xA9t\xC3\xA9" + std::string(1, '\0') + "\xE6\x97\xA5\xE6\x9C\xAC",
       {"zoo", "\xC3\xA9t\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC"}},
  };
}

TEST_F(FtsRows, IndexTransactionsAndRows) {
  uint64_t uid = 100;
  for (const auto& c : index_cases()) {
    SCOPED_TRACE(c.name);
    ++uid;
    seed(uid, c.forward_before, c.postings_before);
    log->take();
    store.fts_index(T, A, M, uid, c.terms);
    EXPECT_EQ(summary(uid), c.commits);
    auto fwd = forward_value(uid);
    EXPECT_EQ(fwd.has_value(), c.forward_after.has_value());
    if (fwd && c.forward_after) {
      EXPECT_BYTES(*fwd, *c.forward_after);
    }
    EXPECT_EQ(posted(uid), c.postings_after);
  }
}

// The same cases in one batch: every message ends with the rows it gets on
// its own, all of them written in one transaction.
TEST_F(FtsRows, BatchGivesEachMessageTheRowsItGetsAlone) {
  const auto cases = index_cases();
  std::vector<Store::FtsMessage> batch;
  uint64_t uid = 100;
  for (const auto& c : cases) {
    seed(++uid, c.forward_before, c.postings_before);
    batch.push_back({uid, c.terms});
  }
  log->take();
  std::vector<bool> written;
  EXPECT_EQ(store.fts_index_batch(T, A, M, batch, 0, written), cases.size());
  EXPECT_EQ(written, std::vector<bool>(cases.size(), true));
  auto commits = log->take();
  ASSERT_EQ(commits.size(), 1u);
  uid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    auto fwd = forward_value(uid);
    EXPECT_EQ(fwd.has_value(), c.forward_after.has_value());
    if (fwd && c.forward_after) {
      EXPECT_BYTES(*fwd, *c.forward_after);
    }
    EXPECT_EQ(posted(uid), c.postings_after);
  }
}

TEST_F(FtsRows, BatchNeverSplitsAMessageAcrossTransactions) {
  // Messages as large as the analysis gives (2,048 terms of 40 bytes): as
  // many as the bytes of one transaction hold, then the next one waits.
  auto long_terms = [](size_t from) {
    Strings out;
    for (const auto& t : numbered(2048, from)) out.push_back(t + std::string(34, 'q'));
    return out;
  };
  auto rows_bytes = [&](uint64_t uid, const Strings& terms) {
    size_t n = forward_key(uid).size() + joined(terms).size();
    for (const auto& t : terms) n += posting(t, uid).size();
    return n;
  };
  std::vector<Store::FtsMessage> batch;
  size_t fit = 0;
  for (size_t bytes = 0; bytes <= Store::kFtsBatchBytes; ++fit) {
    batch.push_back({fit + 1, long_terms(2048 * fit)});
    bytes += rows_bytes(fit + 1, batch.back().terms);
  }
  --fit;  // the last one pushed is the first that does not fit
  ASSERT_GE(fit, 2u);
  std::vector<bool> written;
  EXPECT_EQ(store.fts_index_batch(T, A, M, batch, 0, written), fit);
  auto commits = log->take();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].sets.size(), fit * 2049);
  EXPECT_LE(commits[0].bytes, Store::kFtsBatchBytes);
  EXPECT_EQ(posted(fit + 1), Strings{});
  EXPECT_EQ(store.fts_index_batch(T, A, M, batch, fit, written), fit + 1);
  EXPECT_EQ(log->take().size(), 1u);
  for (const auto& m : batch) EXPECT_EQ(posted(m.uid), m.terms) << m.uid;
  EXPECT_EQ(written, std::vector<bool>(fit + 1, true));

  // A message with more rows than a batch holds goes alone, in the chunked
  // transactions fts_index uses: here the stale postings of an old forward
  // row, in a mailbox whose long name makes every key long.
  const std::string box(400, 'm');
  const Strings many = numbered(13000);
  seed(4, joined(many), many, box);
  log->take();
  std::vector<Store::FtsMessage> big{{4, {"solo"}}, {5, {"next"}}};
  EXPECT_EQ(store.fts_index_batch(T, A, box, big, 0, written), 1u);
  // The batch's own transaction only reads, and finds it too large.
  EXPECT_EQ(summary(4, box),
            (Strings{"read", "read", "clear 4096", "clear 4096", "clear 4096", "clear 712", "write forward solo"}));
  EXPECT_EQ(posted(4, box), Strings{"solo"});
  EXPECT_EQ(store.fts_index_batch(T, A, box, big, 1, written), 2u);
  EXPECT_EQ(posted(5, box), Strings{"next"});

  std::vector<Store::FtsMessage> backwards{{7, {"a"}}, {6, {"b"}}};
  EXPECT_EQ(thrown_kind([&] { store.fts_index_batch(T, A, M, backwards, 0, written); }), StoreError::Kind::Invalid);
}

// The postings of a batch share one write conflict range: whoever read a
// posting it writes or clears, or a key between them, before it committed
// cannot commit after it; a reader beside the span can.
TEST_F(FtsRows, BatchPostingsConflictWithTheirReaders) {
  struct Case {
    const char* name;
    std::string read;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {"a posting the batch writes", posting("kiwi", 2), true},
      {"a stale posting the batch clears", posting("fig", 1), true},
      {"a stale posting past every written one", posting("quince", 2), true},
      {"a key between two postings", posting("lemon", 7), true},
      {"the forward row the batch replaces", forward_key(1), true},
      {"a posting before the span", posting("apple", 1), false},
      {"a posting after the span", posting("raspberry", 2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed(1, std::string("fig"), {"fig"});
    seed(2, std::string("quince"), {"quince"});
    fdb::Transaction reader = cell.create_transaction();
    (void)reader.get(c.read).get();
    reader.set("elsewhere", "x");
    std::vector<Store::FtsMessage> batch{{1, {"grape"}}, {2, {"kiwi", "pear"}}};
    std::vector<bool> written;
    ASSERT_EQ(store.fts_index_batch(T, A, M, batch, 0, written), 2u);
    int code = 0;
    try {
      reader.commit();
    } catch (const fdb::Error& e) {
      code = e.code();
    }
    EXPECT_EQ(code, c.conflicts ? fdb::code::not_committed : 0);
    EXPECT_EQ(posted(1), Strings{"grape"});
    EXPECT_EQ(posted(2), (Strings{"kiwi", "pear"}));
  }
}

TEST_F(FtsRows, BatchWithPresentOnlySkipsTheMessagesThatAreGone) {
  for (uint64_t uid : {10, 12}) {
    fdb::run(cell, [&](fdb::Transaction& tx) { tx.set(Keyspace::message(T, A, M, uid), std::string(40, 'r')); });
  }
  seed(11, std::string("old"), {"old"});
  // Failed attempts (the fault run) may cut a call short: the rest goes to
  // the next call, as the backfill goes on.
  auto index_all = [&](const std::vector<Store::FtsMessage>& batch) {
    std::vector<bool> written;
    for (size_t at = 0; at < batch.size();) {
      const size_t next = store.fts_index_batch(T, A, M, batch, at, written, true);
      EXPECT_GT(next, at);
      if (next <= at) break;
      at = next;
    }
    return written;
  };
  std::vector<Store::FtsMessage> batch{{10, {"ten"}}, {11, {"eleven"}}, {12, {"twelve"}}};
  EXPECT_EQ(index_all(batch), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(posted(10), Strings{"ten"});
  EXPECT_EQ(posted(11), Strings{"old"});
  EXPECT_EQ(forward_value(11), "old");
  EXPECT_EQ(posted(12), Strings{"twelve"});

  // Expunged between the read and the commit: the batch's range read
  // conflicts, and the retry finds that message gone.
  log->before_next_commit(
      [&] { fdb::run(cell, [&](fdb::Transaction& tx) { tx.clear(Keyspace::message(T, A, M, 12)); }); });
  std::vector<Store::FtsMessage> again{{10, {"ten", "x"}}, {12, {"twelve", "x"}}};
  EXPECT_EQ(index_all(again), (std::vector<bool>{true, false}));
  EXPECT_EQ(posted(10), (Strings{"ten", "x"}));
  EXPECT_EQ(posted(12), Strings{"twelve"});
}

TEST_F(FtsRows, PresentOnlyWritesNothingForAMessageThatIsGone) {
  const std::string record = Keyspace::message(T, A, M, 5);
  seed(5, std::string("old"), {"old"});
  log->take();
  // No record: the guarded transaction reads it and writes nothing.
  EXPECT_FALSE(store.fts_index(T, A, M, 5, {"new"}, true));
  EXPECT_EQ(summary(5), (Strings{"read", "read"}));
  EXPECT_EQ(posted(5), Strings{"old"});
  EXPECT_EQ(forward_value(5), "old");

  fdb::run(cell, [&](fdb::Transaction& tx) { tx.set(record, std::string(40, 'r')); });
  EXPECT_TRUE(store.fts_index(T, A, M, 5, {"new"}, true));
  EXPECT_EQ(summary(5), (Strings{"read", "clear old", "write forward new"}));
  EXPECT_EQ(posted(5), Strings{"new"});

  // Expunged between the guard's read and the commit: the read conflicts,
  // and the retry finds the record gone.
  log->before_next_commit([&] { fdb::run(cell, [&](fdb::Transaction& tx) { tx.clear(record); }); });
  EXPECT_FALSE(store.fts_index(T, A, M, 5, {"newer"}, true));
  EXPECT_EQ(posted(5), Strings{"new"});
  EXPECT_EQ(forward_value(5), "new");
  // Without the guard the same call writes for the missing message.
  EXPECT_TRUE(store.fts_index(T, A, M, 5, {"newer"}));
  EXPECT_EQ(posted(5), Strings{"newer"});
}

TEST_F(FtsRows, ForwardValueLayout) {
  store.fts_index(T, A, M, 1, {"zebra", "apple", "mango"});
  EXPECT_BYTES(forward_value(1).value_or("<absent>"), hx("6170706c65 00 6d616e676f 00 7a65627261"));
  // Posting rows carry no value; everything is in the key.
  auto v = fdb::read(cell, [&](fdb::Transaction& tx) { return tx.get(posting("mango", 1)).get(); });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, "");
}

TEST_F(FtsRows, ForwardTermsDecoding) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::optional<Strings> terms;
  };
  const std::vector<Case> cases = {
      {"no row", std::nullopt, std::nullopt},
      {"an empty value", "", Strings{}},
      {"one term", "apple", Strings{"apple"}},
      {"stored order is kept", std::string("zebra\0apple\0mango", 17), Strings{"zebra", "apple", "mango"}},
      {"two consecutive zero bytes", std::string("apple\0\0mango", 12), Strings{"apple", "mango"}},
      {"leading and trailing zero bytes", std::string("\0apple\0", 7), Strings{"apple"}},
      {"only zero bytes", std::string("\0\0\0", 3), Strings{}},
      {"a fragment that is not UTF-8", std::string("apple\0caf\xE9\0mango", 16), Strings{"apple", "mango"}},
      {"a truncated character", std::string("caf\xC3", 4), Strings{}},
      {"a multi-byte term", std::string("caf\xC3\xA9\0\xE6\x97\xA5", 9), Strings{"caf\xC3\xA9", "\xE6\x97\xA5"}},
  };
  uint64_t uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    seed(uid, c.value, {});
    log->take();
    EXPECT_EQ(store.fts_forward_terms(T, A, M, uid), c.terms);
    EXPECT_EQ(summary(uid), Strings{"read"});
  }
}

TEST_F(FtsRows, TenThousandTermsInChunks) {
  const Strings terms = numbered(10000);
  store.fts_index(T, A, M, 9, terms);
  auto commits = log->take();
  ASSERT_EQ(commits.size(), 4u);
  EXPECT_TRUE(commits[0].sets.empty() && commits[0].clears.empty());
  EXPECT_EQ(commits[0].reads, 1u);
  // Three write transactions of 4,096, 4,096 and 1,808 terms, in ascending
  // order; only the first writes the forward row, and first of all.
  const size_t sizes[] = {4096, 4096, 1808};
  size_t next = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("write transaction " + std::to_string(i + 1));
    const auto& c = commits[i + 1];
    EXPECT_TRUE(c.clears.empty());
    size_t first = 0;
    if (i == 0) {
      ASSERT_FALSE(c.sets.empty());
      EXPECT_EQ(c.sets[0], forward_key(9));
      first = 1;
    }
    ASSERT_EQ(c.sets.size() - first, sizes[i]);
    for (size_t j = first; j < c.sets.size(); ++j) ASSERT_EQ(c.sets[j], posting(terms[next++], 9)) << j;
    EXPECT_LT(c.bytes, 10'000'000u);
  }
  EXPECT_EQ(next, terms.size());
  EXPECT_EQ(posted(9), terms);
  EXPECT_BYTES(forward_value(9).value_or(""), joined(terms));

  // One term replaced: one clear of its posting, then all chunks again.
  Strings replaced = terms;
  replaced.erase(replaced.begin() + 5000);
  replaced.push_back("u");
  store.fts_index(T, A, M, 9, replaced);
  EXPECT_EQ(summary(9), (Strings{"read", "clear t05000", "write forward 4096", "write 4096", "write 1808"}));
  EXPECT_EQ(posted(9), replaced);
  EXPECT_BYTES(forward_value(9).value_or(""), joined(replaced));
}

TEST_F(FtsRows, LargestAnalysisOutputFits) {
  // 2,048 terms of 40 bytes: the forward value stays under the value limit.
  Strings terms;
  for (const auto& t : numbered(2048)) terms.push_back(t + std::string(40 - t.size(), 'q'));
  store.fts_index(T, A, M, 3, terms);
  EXPECT_EQ(summary(3), (Strings{"read", "write forward 2048"}));
  EXPECT_EQ(forward_value(3).value_or("").size(), 2048u * 41 - 1);
  EXPECT_EQ(posted(3), terms);
}

TEST_F(FtsRows, UnindexTransactionsAndRows) {
  struct Case {
    const char* name;
    std::optional<std::string> forward_before;
    Strings postings_before;
    Strings commits;
    bool forward_left;
    Strings postings_after;
  };
  const Strings five_k = numbered(5000);
  const std::vector<Case> cases = {
      {"a message never indexed", std::nullopt, {}, {"read"}, false, {}},
      {"three terms", std::string("apple\0mango\0zebra", 17), {"apple", "mango", "zebra"},
       {"read", "clear forward apple mango zebra"}, false, {}},
      {"5,000 terms: two transactions, both clearing the forward row", joined(five_k), five_k,
       {"read", "clear forward 4096", "clear forward 904"}, false, {}},
      {"a forward row listing nothing stays", std::string("\0\xFF", 2), {}, {"read"}, true, {}},
      {"postings the row does not list stay", "apple", {"apple", "pear"}, {"read", "clear forward apple"}, false,
       {"pear"}},
  };
  uint64_t uid = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++uid;
    seed(uid, c.forward_before, c.postings_before);
    log->take();
    store.fts_unindex(T, A, M, uid);
    EXPECT_EQ(summary(uid), c.commits);
    EXPECT_EQ(forward_value(uid).has_value(), c.forward_left);
    EXPECT_EQ(posted(uid), c.postings_after);
  }
}

TEST_F(FtsRows, OtherMessagesKeepTheirRows) {
  store.fts_index(T, A, M, 1, {"apple", "mango"});
  store.fts_index(T, A, M, 2, {"apple", "pear"});
  store.fts_index(T, A, "Archive", 1, {"apple"});
  store.fts_index(T, "bob@acme.test", M, 1, {"apple"});
  store.fts_unindex(T, A, M, 1);
  store.fts_index(T, A, M, 2, {"pear"});
  EXPECT_EQ(posted(1), Strings{});
  EXPECT_EQ(posted(2), Strings{"pear"});
  auto has = [&](const std::string& key) {
    return fdb::read(cell, [&](fdb::Transaction& tx) { return tx.get(key).get().has_value(); });
  };
  EXPECT_TRUE(has(Keyspace::fts_posting(T, A, "apple", "Archive", 1)));
  EXPECT_TRUE(has(Keyspace::fts_forward(T, A, "Archive", 1)));
  EXPECT_TRUE(has(Keyspace::fts_posting(T, "bob@acme.test", "apple", M, 1)));
  EXPECT_TRUE(has(Keyspace::fts_forward(T, "bob@acme.test", M, 1)));
}

TEST_F(FtsRows, FailedWriteLeavesTheOldForwardRowAndConverges) {
  store.fts_index(T, A, M, 5, {"apple", "mango", "zebra"});
  log->take();
  // 3,000 terms of 40 bytes: the forward value is over the database's value limit.
  Strings huge{"apple"};
  for (const auto& t : numbered(3000)) huge.push_back(t + std::string(40 - t.size(), 'q'));
  StoreError e = blobtest::thrown([&] { store.fts_index(T, A, M, 5, huge); });
  EXPECT_EQ(e.kind(), StoreError::Kind::Fdb);
  EXPECT_EQ(e.text(), fdb::error_message(fdb::code::value_too_large));
  // Stale postings went first; the old forward row still lists them.
  EXPECT_EQ(summary(5), (Strings{"read", "clear mango zebra"}));
  EXPECT_BYTES(forward_value(5).value_or(""), std::string("apple\0mango\0zebra", 17));
  EXPECT_EQ(posted(5), Strings{"apple"});

  store.fts_index(T, A, M, 5, {"apple", "kiwi"});
  EXPECT_EQ(summary(5), (Strings{"read", "clear mango zebra", "write forward apple kiwi"}));
  EXPECT_EQ(posted(5), (Strings{"apple", "kiwi"}));
}

// Injected unknown results and conflicts: the retried blind writes still
// leave exactly the rows of the last indexing.
TEST(FtsRowsFaults, RetriesConverge) {
  TempDir dir;
  fdb::Database faulty = open_with_faults(dir.path() + "/cell", "commit_unknown_result:0.3,not_committed:0.2");
  Store store(faulty);
  std::mt19937 gen(77);
  Strings last;
  for (int round = 0; round < 6; ++round) {
    Strings terms = numbered(1 + gen() % 6000, gen() % 3000);
    store.fts_index(T, A, M, 1, terms);
    last = terms;
  }
  auto listed = store.fts_forward_terms(T, A, M, 1);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, last);
  const std::string fti = Keyspace::account(T, A) + std::string("\0fti\0", 5);
  auto keys = fdb::read(faulty, [&](fdb::Transaction& tx) { return range_keys(tx, fti, Keyspace::prefix_end(fti), false); });
  Strings expected;
  for (const auto& t : last) expected.push_back(Keyspace::fts_posting(T, A, t, M, 1));
  EXPECT_EQ(keys, expected);

  store.fts_unindex(T, A, M, 1);
  EXPECT_FALSE(store.fts_forward_terms(T, A, M, 1).has_value());
  keys = fdb::read(faulty, [&](fdb::Transaction& tx) { return range_keys(tx, fti, Keyspace::prefix_end(fti), false); });
  EXPECT_TRUE(keys.empty()) << keys.size() << " postings left";
}

}  // namespace
}  // namespace tolvin::store::testing
