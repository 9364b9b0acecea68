// The date, counter and identifier backfills against writers that act at the
// worst moment: between a program's read and its write, or while a mailbox
// is too large to read in one transaction.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "captured_file.hpp"
#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/admin/domain.hpp"
#include "tolvin/backfill/counts.hpp"
#include "tolvin/backfill/domainids.hpp"
#include "tolvin/backfill/internaldate.hpp"
#include "tolvin/core/jsonrec.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/store/codec.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"
#include "runs.hpp"

// Again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Repairs.* DomainIds.*");

namespace {

using tolvin::store::Keyspace;
using tolvin::store::Store;
namespace fdb = tolvin::fdb;
using tolvin::testing::Captured;

// Hooks run once (then cleared): before the commit of the next transaction
// that writes, or before the next read of one key. Range reads inside
// [slow_begin, slow_end) always fail as too old.
struct Hooks {
  // Held while a hook is taken and while watched_key is compared. The tests fill in the fields
  // without it, so they must do so before the program under test starts its transactions.
  std::mutex mu;
  std::function<void()> before_write_commit;
  std::string watched_key;
  std::function<void()> before_read;
  std::string slow_begin, slow_end;
  // Moves the hook out under the lock and leaves an empty one behind, so two transactions can't
  // both run it and a retry goes through undisturbed. The caller runs it after the lock is
  // released, so the hook is free to start transactions of its own.
  std::function<void()> take(std::function<void()>& f) {
    std::lock_guard lk(mu);
    return std::exchange(f, {});
  }
};

class HookedTx final : public tolvin::test_support::ForwardingTransaction {
 public:
  HookedTx(fdb::Transaction inner, std::shared_ptr<Hooks> h) : ForwardingTransaction(std::move(inner)), h_(std::move(h)) {}
  fdb::Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    bool watched;
    {
      // The lock has to end with this block: take() locks the same non-recursive mutex, and
      // holding it here would deadlock.
      std::lock_guard lk(h_->mu);
      watched = !h_->watched_key.empty() && key == h_->watched_key;
    }
    // The hook's own transaction is finished before this read is issued. The key comparison covers
    // single-key reads alone; a range read over the same row doesn't set it off.
    if (watched)
      if (auto f = h_->take(h_->before_read)) f();
    return inner_.get(key, snapshot);
  }
  fdb::Future<fdb::RangeResult> get_range(const fdb::KeySelector& b, const fdb::KeySelector& e,
                                          const fdb::RangeOptions& o) override {
    // The test looks at where the range begins, not at what it covers, and an empty slow_end turns
    // it off. Unlike the hooks it isn't cleared, so retries fail in the same way. The error is
    // thrown from the call itself, not through the future.
    if (!h_->slow_end.empty() && b.key >= h_->slow_begin && b.key < h_->slow_end)
      throw fdb::Error(fdb::code::transaction_too_old);
    return inner_.get_range(b, e, o);
  }
  void set(std::string_view key, std::string_view value) override {
    // Remembered for commit(), so that a transaction that has only read doesn't use up the hook.
    writes_ = true;
    inner_.set(key, value);
  }
  // The hook's write lands after this transaction's reads and before its own commit, which is what
  // makes those reads conflict.
  void commit() override {
    if (writes_)
      if (auto f = h_->take(h_->before_write_commit)) f();
    inner_.commit();
  }
  void on_error(const fdb::Error& e) override {
    // The retry starts with no writes. If it finds nothing left to do, its commit must not count
    // as a writing one.
    writes_ = false;
    inner_.on_error(e);
  }

 private:
  std::shared_ptr<Hooks> h_;
  bool writes_ = false;
};

class Repairs : public ::testing::Test {
 protected:
  tolvin::test_support::TempDir dir;
  // The plain handle. Set-up, checks and the hooks' own writes go through it, so they pass no
  // HookedTx and can't set off a hook. It must be declared after dir, whose path it opens, and
  // before the handles built on it.
  fdb::Database cell = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  fdb::Database hooked = tolvin::test_support::wrapping<HookedTx>(cell, hooks);
  Store writer{cell};
  Store store{hooked};

  Repairs() {
    writer.with_inline_max(90000);
    store.with_inline_max(90000);
  }
  // Commits in a transaction of its own before it returns, so a hook that calls it has its write
  // in place when the program goes on.
  void put(const std::string& k, const std::string& v) { fdb::run(cell, [&](fdb::Transaction& tx) { tx.set(k, v); }); }
  std::optional<std::string> get(const std::string& k) {
    return fdb::read(cell, [&](fdb::Transaction& tx) { return tx.get(k).get(); });
  }
};

TEST_F(Repairs, ARecordDatedByAnotherWriterBeforeTheStampIsLeftAlone) {
  // std::get throws if the append gave some other result, which ends the test here.
  auto a = std::get<tolvin::store::Appended>(
      writer.append_message("t", "a@x", "INBOX", "Date: 1 Jan 2024 00:00:00 +0000\r\n\r\nbody", {}));
  const std::string key = Keyspace::message("t", "a@x", "INBOX", a.uid);
  const std::string dated = *get(key);
  // The appended row carries a date. Its first 40 bytes alone read as an undated row, the kind
  // that stamp_mailbox() sets out to date.
  put(key, dated.substr(0, 40));
  // The other writer dates it after the program read it undated, just before
  // the stamp commits: the stamp's read conflicts, and its retry finds it dated.
  const std::string theirs = tolvin::store::encode_message_meta(a.blob_id.bytes(), a.size, int64_t{42});
  hooks->before_write_commit = [&] { put(key, theirs); };
  tolvin::backfill::internaldate::Stats s;
  tolvin::backfill::internaldate::stamp_mailbox(store, "t", "a@x", "INBOX", false, s);
  // The first attempt had a date ready but didn't commit. The counters must reflect the attempt
  // that went through, which found the row already dated.
  EXPECT_EQ(s.stamped.load(), 0u);
  EXPECT_EQ(s.already_dated.load(), 1u);
  EXPECT_EQ(s.errors.load(), 0u);
  EXPECT_EQ(get(key), theirs);
}

TEST_F(Repairs, AMailboxTooLargeForOneTransactionFailsItsRecountAndTheRestAreCounted) {
  // Nine messages in all. With Big failing, the summary must show the six of A and C.
  for (const char* m : {"A", "Big", "C"})
    for (int i = 0; i < 3; ++i) writer.append_message("t", "a@x", m, "Subject: x\r\n\r\nbody", {});
  const std::string big = Keyspace::message_uid_prefix("t", "a@x", "Big");
  // Covers the message rows of Big and nothing of A or C, so just one recount meets the error.
  hooks->slow_begin = big;
  hooks->slow_end = Keyspace::prefix_end(big);
  // A wrong counter on purpose: 50 against 3 stored messages. The check for 3 at the end then
  // proves that the recount wrote its result.
  put(Keyspace::message_count("t", "a@x", "A"), fdb::le64(50));
  Captured lines, summary;
  tolvin::log::Capture events(tolvin::log::Level::Warn);
  tolvin::backfill::counts::Options o;
  tolvin::backfill::counts::Stats s;
  // One failed mailbox is enough for status 1, though the other two were counted.
  EXPECT_EQ(tolvin::backfill::counts::run(store, o, s, tolvin::backfill::walk::Output{lines.file(), summary.file()}), 1);
  EXPECT_EQ(lines.text(), "walking 1 shard(s) of ~64 MiB, recount concurrency 64\n");
  // Compared up to the elapsed time, which differs from run to run.
  EXPECT_TRUE(summary.text().starts_with("done: 3 mailboxes seen, 2 counted (6 messages), 1 errors in ")) << summary.text();
  auto failed = events.with_message("recount failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].target, "tolvin_backfill_counts");
  // The error names the mailbox and the reason in place of the bare too-old error that the range
  // read threw.
  EXPECT_EQ(*failed[0].value_of("error"),
            "fdb: mailbox \"Big\" holds too many messages to recount within one transaction");
  EXPECT_EQ(*failed[0].value_of("tenant"), "t");
  EXPECT_EQ(*failed[0].value_of("account"), "a@x");
  EXPECT_EQ(*failed[0].value_of("mailbox"), "Big");
  EXPECT_EQ(get(Keyspace::message_count("t", "a@x", "A")), fdb::le64(3));
}

class DomainIds : public Repairs {
 protected:
  std::shared_ptr<fdb::Database> hooked_ptr = std::make_shared<fdb::Database>(hooked);
  // Built on the hooked database, so the registry's reads and commits pass through HookedTx.
  tolvin::admin::domains::DomainRegistry registry{hooked_ptr};

  static std::string record(const std::string& domain, const std::string& tenant, const std::string& id = "") {
    tolvin::admin::domains::DomainRecord r;
    r.domain = domain;
    r.tenant = tenant;
    r.domain_id = id;
    // A fixed time makes two records with the same arguments equal byte for byte, so the tests can
    // compare stored JSON as a whole.
    r.created_at = 1'700'000'000;
    return tolvin::json::write(r);
  }
  // Writes the same record under the domain index and under the tenant, and under the identifier
  // when there is one. These are separate commits, so a reader in between could see some of them.
  void stored(const std::string& domain, const std::string& tenant, const std::string& id = "") {
    put(Keyspace::domain_index(domain), record(domain, tenant, id));
    put(Keyspace::domain(tenant, domain), record(domain, tenant, id));
    if (!id.empty()) put(Keyspace::domain_by_id(id), record(domain, tenant, id));
  }
  // Runs `f` just before the program's transaction for `domain` reads its entry.
  void before_transaction_of(const std::string& domain, std::function<void()> f) {
    // The key must be set together with the hook: while watched_key is empty, no read matches and
    // the hook stays unused.
    hooks->watched_key = Keyspace::domain_index(domain);
    hooks->before_read = std::move(f);
  }
};

TEST_F(DomainIds, AnIdentifierGivenMeanwhileIsAdopted) {
  stored("a.example", "t1");
  const std::string theirs = "0f0e0d0c-0b0a-4908-8706-050403020100";
  before_transaction_of("a.example", [&] { stored("a.example", "t1", theirs); });
  Captured lines;
  tolvin::backfill::domainids::Stats s;
  EXPECT_EQ(tolvin::backfill::domainids::run(registry, false, s, lines.file()), 0);
  // The adopted identifier counts as assigned, not as "already had an id", because the domain had
  // none when it was scanned.
  EXPECT_EQ(lines.text(), "  a.example -> domainId " + theirs +
                              "\ndone: 1 domains scanned, 1 assigned, 0 already had an id, 0 errors\n");
  EXPECT_EQ(get(Keyspace::domain_index("a.example")), record("a.example", "t1", theirs));
  std::size_t ids = fdb::read(cell, [&](fdb::Transaction& tx) {
    // An empty identifier gives the common prefix of the identifier rows, so this counts them over
    // the whole cell. The one expected is the row that the hook stored.
    return tx.get_range(Keyspace::domain_by_id(""), Keyspace::prefix_end(Keyspace::domain_by_id(""))).get().kvs.size();
  });
  EXPECT_EQ(ids, 1u) << "a second identifier was minted";
}

TEST_F(DomainIds, ADomainMovedMeanwhileFailsAndOneDeletedStaysDeleted) {
  stored("a.example", "t1");
  stored("b.example", "t1");
  stored("c.example", "t1");
  // Moves the index entry to t9 and leaves the row under t1 as it was, so the scanned tenant and
  // the indexed one disagree.
  before_transaction_of("a.example", [&] { put(Keyspace::domain_index("a.example"), record("a.example", "t9")); });
  Captured lines;
  tolvin::backfill::domainids::Stats s;
  // b is removed after the scan, before its own transaction.
  hooks->before_write_commit = [&] {
    // Goes off at the first commit that carries writes, whichever domain it belongs to. The clears
    // use the plain handle and so don't pass through the hooks again.
    fdb::run(cell, [&](fdb::Transaction& tx) {
      tx.clear(Keyspace::domain_index("b.example"));
      tx.clear(Keyspace::domain("t1", "b.example"));
    });
  };
  EXPECT_EQ(tolvin::backfill::domainids::run(registry, false, s, lines.file()), 1);
  // The identifier of c is made during the run, so the expected text has to be built from what was
  // stored.
  const std::string c_id = tolvin::json::read<tolvin::admin::domains::DomainRecord>(
                               *get(Keyspace::domain_index("c.example")))
                               .domain_id;
  // Of the three scanned, c is assigned and a is an error; b gets no line and appears in neither
  // count. The failure of a doesn't stop c.
  EXPECT_EQ(lines.text(),
            "  ERROR a.example: fdb: domain \"a.example\" already belongs to tenant \"t9\"; refusing to re-key it "
            "under \"t1\" \xE2\x80\x94 a re-key mints a new domainId and drops the DNS mode, custom records, at-rest "
            "mandate and status override. Use tolvin-domain-reparent to move it.\n"
            "  c.example -> domainId " + c_id + "\n"
            "done: 3 domains scanned, 1 assigned, 0 already had an id, 1 errors\n");
  EXPECT_EQ(get(Keyspace::domain_index("a.example")), record("a.example", "t9"));
  // Both rows must stay gone. A write based on what the scan saw would bring the deleted domain
  // back.
  EXPECT_FALSE(get(Keyspace::domain_index("b.example")));
  EXPECT_FALSE(get(Keyspace::domain("t1", "b.example")));
}

}  // namespace
