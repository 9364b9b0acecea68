// Claims, settling, notifications, listing and retry on an embedded cell.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_tx.hpp"
#include "temp_dir.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/queue/dsn.hpp"
#include "tolvin/queue/queue.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/store.hpp"

namespace {

using namespace tolvin;
using namespace tolvin::queue;
using store::AuditState;
using store::Keyspace;

// Commits that land and then report 1021, a given number of times.
struct UnknownResults {
  // Shared by the database wrapper and its transactions, so a test can arm the fault after the
  // objects exist.
  std::atomic<int> left{0};
};
// Forwards to a real transaction but can report a commit as unknown after it has been applied,
// which is the case a retry loop must survive without doing the work twice.
class LandingTx final : public test_support::ForwardingTransaction {
 public:
  LandingTx(fdb::Transaction inner, std::shared_ptr<UnknownResults> u) : ForwardingTransaction(std::move(inner)), u_(u) {}
  // The inner commit comes first, so the data is stored by the time the error is thrown. The
  // compare-exchange takes one unit of the counter per failure; if another thread changes it, v is
  // reloaded and the loop ends at zero, so no more commits fail than were asked for.
  void commit() override {
    inner_.commit();
    int v = u_->left.load();
    while (v > 0)
      if (u_->left.compare_exchange_weak(v, v - 1)) throw fdb::Error(fdb::code::commit_unknown_result);
  }

 private:
  std::shared_ptr<UnknownResults> u_;
};
// Hands out wrapped transactions that all draw on the same counter, so the retry of a failed
// commit sees it already lowered.
class LandingDb final : public fdb::DatabaseImpl {
 public:
  LandingDb(fdb::Database in, std::shared_ptr<UnknownResults> u) : in_(std::move(in)), u_(std::move(u)) {}
  std::unique_ptr<fdb::TransactionImpl> create_transaction() override {
    return std::make_unique<LandingTx>(in_.create_transaction(), u_);
  }
  std::string describe() const override { return "landing"; }

 private:
  fdb::Database in_;
  std::shared_ptr<UnknownResults> u_;
};

// Gives each test an embedded cell seen through two handles. The queue works through db, whose
// commits can be made to fail, while the store and the helpers below use raw and so neither fail
// nor use up an armed fault.
class QueueOps : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  // Members are initialised in declaration order: the directory must come before the cell, raw and
  // unknown before db, and db before the queue.
  fdb::Database raw = fdb::Database::open_embedded(dir.path() + "/cell");
  std::shared_ptr<UnknownResults> unknown = std::make_shared<UnknownResults>();
  fdb::Database db{std::make_shared<LandingDb>(raw, unknown), fdb::Backend::Embedded};
  OutboundQueue q{db};
  std::unique_ptr<store::Store> st;
  // Only one address is hosted. Any other sender yields nullopt, which the bounce test relies on
  // for the NotHosted result.
  SenderLookup lookup = [](std::string_view s) -> std::optional<DsnMailbox> {
    if (s == "alice@x.example") return DsnMailbox{"t1", "alice@x.example"};
    return std::nullopt;
  };

  // The bucket has to exist before entry() stores a message body.
  void SetUp() override {
    store::BlobConfig c;
    c.endpoint = "file://" + dir.path() + "/blobs";
    st = std::make_unique<store::Store>(raw, store::BlobStore::connect(c));
    st->blob()->ensure_bucket();
    q.set_host("mail.example");
  }
  // Each call stores a real message, because a bounce quotes the header of the original; its
  // "Subject: original" is what the bounce test looks for.
  QueueEntry entry(const std::string& qid, const std::string& sender = "alice@x.example") {
    QueueEntry e;
    e.qid = qid;
    e.accept_id = "acc-" + qid;
    e.tenant = "t1";
    e.sender = sender;
    e.domain = "y.example";
    e.rcpts = {"r@y.example"};
    e.route = "default";
    e.blob = st->blob()->put("From: alice@x.example\r\nSubject: original\r\n\r\nbody\r\n");
    e.size = 10;
    return e;
  }
  std::optional<std::string> get(const std::string& k) {
    return fdb::read(raw, [&](fdb::Transaction& tx) { return tx.get(k).get(); });
  }
  void put(const std::string& k, const std::string& v) {
    fdb::run(raw, [&](fdb::Transaction& tx) { tx.set(k, v); });
  }
  std::vector<fdb::KeyValue> range(const std::string& prefix) {
    return fdb::read(raw, [&](fdb::Transaction& tx) { return tx.get_range(prefix, Keyspace::prefix_end(prefix)).get().kvs; });
  }
  // The EXPECT does not stop the test, but std::get throws if the claim was refused, so callers
  // never go on with a made-up entry.
  QueueEntry claim(const std::string& qid, uint64_t now, const std::string& worker = "w1") {
    Claim c = q.claim_one(qid, worker, now);
    EXPECT_TRUE(std::holds_alternative<Claimed>(c));
    return std::get<Claimed>(c).entry;
  }
  std::vector<std::string> inbox() {
    std::vector<std::string> out;
    for (uint64_t uid : st->list_uids("t1", "alice@x.example", "INBOX"))
      out.push_back(*st->fetch("t1", "alice@x.example", "INBOX", uid));
    return out;
  }
};

// Each row runs one entry through enqueue, claim and settle, then checks the places settling may
// write: the in-flight row, the queue, the ledger and the pending notification.
TEST_F(QueueOps, SettleTable) {
  struct Case {
    uint32_t attempts;
    OutcomeKind kind;
    std::string reply;
    // Empty when the entry must leave the queue for good.
    std::optional<uint64_t> requeued_after;  // deferral delay
    std::optional<AuditState> ledger;
    // An empty string means that no notification row may exist.
    std::string status;  // of the pending notification
  };
  // The delay grows with the attempts already made and stays at 21600 from the sixth failure on.
  // The eighth (attempts 7) bounces instead: with 5.4.7 if the reply has no code of its own,
  // otherwise with the reply's code, even one of class 4.
  const std::vector<Case> cases = {
      {0, OutcomeKind::Transient, "451 later", 60, AuditState::Queued, ""},
      {1, OutcomeKind::Transient, "451 later", 300, AuditState::Queued, ""},
      {2, OutcomeKind::Transient, "451 later", 900, AuditState::Queued, ""},
      {3, OutcomeKind::Transient, "451 later", 3600, AuditState::Queued, ""},
      {4, OutcomeKind::Transient, "451 later", 10800, AuditState::Queued, ""},
      {5, OutcomeKind::Transient, "451 later", 21600, AuditState::Queued, ""},
      {6, OutcomeKind::Transient, "451 later", 21600, AuditState::Queued, ""},
      {7, OutcomeKind::Transient, "451 later", std::nullopt, AuditState::Bounced, "5.4.7"},
      {7, OutcomeKind::Transient, "451 4.4.1 no route", std::nullopt, AuditState::Bounced, "4.4.1"},
      {0, OutcomeKind::Permanent, "550 no", std::nullopt, AuditState::Bounced, "5.0.0"},
      {3, OutcomeKind::Delivered, "250 ok", std::nullopt, AuditState::Delivered, ""},
  };
  uint64_t now = 1000;
  int i = 0;
  for (const auto& c : cases) {
    const std::string qid = "s" + std::to_string(i++);
    QueueEntry e = entry(qid);
    e.attempts = c.attempts;
    // Enqueued at 500 and settled at 1000, so the ledger time checked below tells the two moments
    // apart.
    q.enqueue(e, 500);
    QueueEntry claimed = claim(qid, now);
    EXPECT_TRUE(q.settle(claimed, {c.kind, "mx.y.example", c.reply}, now)) << qid;
    EXPECT_FALSE(get(Keyspace::queue_inflight(qid))) << qid;
    if (c.requeued_after) {
      // The due time is part of the key, so finding the row proves the delay: the first case must
      // sit at 1000 + 60 = 1060, the second at 1300.
      auto row = get(Keyspace::queue_entry(now + *c.requeued_after, qid));
      ASSERT_TRUE(row) << qid;
      auto back = *QueueEntry::decode(*row);
      EXPECT_EQ(back.attempts, c.attempts + 1);
      // A requeued entry carries no trace of the old lease.
      EXPECT_EQ(back.lease_until, 0u);
      EXPECT_EQ(back.lease_owner, "");
    }
    auto ledger = get(Keyspace::audit("acc-" + qid));
    ASSERT_TRUE(ledger);
    EXPECT_EQ(store::decode_audit(*ledger)->state, *c.ledger) << qid;
    EXPECT_EQ(store::decode_audit(*ledger)->time, 500u) << "the ledger keeps its time";
    auto dsn = get(Keyspace::dsn_due(qid));
    EXPECT_EQ(dsn.has_value(), !c.status.empty()) << qid;
    if (dsn) {
      auto rec = *DsnDue::decode(*dsn);
      EXPECT_EQ(rec.status, c.status);
      EXPECT_EQ(rec.remote_mta, "mx.y.example");
      EXPECT_EQ(rec.reply, c.reply);
    }
  }
  // A lost lease writes nothing.
  QueueEntry e = entry("lost");
  q.enqueue(e, 1);
  QueueEntry claimed = claim("lost", now);
  // Only the owner differs from the stored in-flight row, so that alone must make settle refuse.
  QueueEntry other = claimed;
  other.lease_owner = "someone-else";
  EXPECT_FALSE(q.settle(other, {OutcomeKind::Permanent, "", "550"}, now));
  EXPECT_TRUE(get(Keyspace::queue_inflight("lost")));
  EXPECT_EQ(store::decode_audit(*get(Keyspace::audit("acc-lost")))->state, AuditState::Queued);
  EXPECT_FALSE(get(Keyspace::dsn_due("lost")));
}

TEST_F(QueueOps, ClaimsAndLeases) {
  q.enqueue(entry("c1"), 10);
  EXPECT_TRUE(std::holds_alternative<NotFound>(q.claim_one("nope", "w1", 100)));
  QueueEntry c = claim("c1", 100, "w1");
  // A lease lasts 60: claimed at 100, it runs to 160.
  EXPECT_EQ(c.lease_until, 160u);
  EXPECT_EQ(c.lease_owner, "w1");
  // Claiming moves the row out of the queue range instead of marking it there.
  EXPECT_TRUE(range(Keyspace::queue_prefix()).empty());
  // At 159 the lease is still in force, so the answer names its holder and its end.
  Claim blocked = q.claim_one("c1", "w2", 159);
  ASSERT_TRUE(std::holds_alternative<Leased>(blocked));
  EXPECT_EQ(std::get<Leased>(blocked).owner, "w1");
  EXPECT_EQ(std::get<Leased>(blocked).until, 160u);
  // A lease expiring exactly now is taken.
  QueueEntry taken = claim("c1", 160, "w2");
  EXPECT_EQ(taken.lease_owner, "w2");
  EXPECT_EQ(taken.lease_until, 220u);
  // The old holder's settle changes nothing.
  EXPECT_FALSE(q.settle(c, {OutcomeKind::Delivered, "", ""}, 170));
  // The row now belongs to w2. Had w1's late report removed it, the entry would be gone while w2
  // was still working on it.
  EXPECT_TRUE(get(Keyspace::queue_inflight("c1")));
}

TEST_F(QueueOps, AClaimWhoseCommitLandedUnknownIsItsOwn) {
  q.enqueue(entry("u1"), 10);
  // Armed only after the enqueue, whose own commit would otherwise use up the fault.
  unknown->left = 1;
  Claim c = q.claim_one("u1", "w1", 100);
  // The repeated attempt finds an in-flight row already held by w1. It must recognise this as its
  // own work and not answer Leased.
  ASSERT_TRUE(std::holds_alternative<Claimed>(c));
  EXPECT_EQ(std::get<Claimed>(c).entry.lease_owner, "w1");
  // A retry after a landed move reports the first result.
  q.enqueue(entry("u2"), 5000);
  unknown->left = 1;
  RetryOutcome r = q.retry_now("u2", 100);
  // On the second run the entry is already due at 100, which taken alone would read as
  // AlreadyClaimable. The result must still give the old due time, 5000.
  ASSERT_TRUE(std::holds_alternative<BroughtForward>(r));
  EXPECT_EQ(std::get<BroughtForward>(r).old_due, 5000u);
  EXPECT_TRUE(get(Keyspace::queue_entry(100, "u2")));
  EXPECT_FALSE(get(Keyspace::queue_entry(5000, "u2")));
}

// An entry beyond the first reply of the queue range is found all the same.
TEST_F(QueueOps, LookupsFindAnEntryDeepInALargeQueue) {
  // One stored message serves all the rows, which avoids 3000 blob writes.
  const QueueEntry base = entry("deep-00000");
  fdb::run(raw, [&](fdb::Transaction& tx) {
    for (int i = 0; i < 3000; ++i) {
      QueueEntry e = base;
      char id[32];
      std::snprintf(id, sizeof id, "deep-%05d", i);
      e.qid = id;
      e.accept_id = std::string("acc-") + id;
      tx.set(Keyspace::queue_entry(1000 + i, id), e.encode());
    }
  });
  fdb::RangeOptions o;
  o.mode = fdb::StreamingMode::WantAll;
  // Guards the premise: if one reply ever held every row, the checks below would pass without
  // testing anything.
  ASSERT_TRUE(fdb::read(raw, [&](fdb::Transaction& tx) {
                return tx.get_range(Keyspace::queue_prefix(), Keyspace::prefix_end(Keyspace::queue_prefix()), o).get();
              }).more)
      << "the fixture must not fit one reply";
  RetryOutcome r = q.retry_now("deep-02999", 10);
  ASSERT_TRUE(std::holds_alternative<BroughtForward>(r));
  // Entry 2999 was due at 1000 + 2999 = 3999.
  EXPECT_EQ(std::get<BroughtForward>(r).old_due, 3999u);
  // The first call moved it to 10, so at time 10 there is nothing left to bring forward.
  EXPECT_TRUE(std::holds_alternative<AlreadyClaimable>(q.retry_now("deep-02999", 10)));
  // Claiming by qid does not wait for the due time; this entry was due at 3998.
  EXPECT_TRUE(std::holds_alternative<Claimed>(q.claim_one("deep-02998", "w", 10)));
  auto items = q.list(2500);
  EXPECT_EQ(items.size(), 2500u);
  auto all = q.list(10000);
  // Still 3000: the claimed entry has left the queue range but is listed from the in-flight rows.
  EXPECT_EQ(all.size(), 3000u);
  EXPECT_EQ(all.front().entry.qid, "deep-02999");  // due 10
  EXPECT_TRUE(all.front().due == 10);
}

// The listing merges queued and in-flight rows by time, using the lease expiry for the latter, and
// entries with equal times follow qid order.
TEST_F(QueueOps, ListOrderAndSources) {
  EXPECT_TRUE(q.list(100).empty());
  q.enqueue(entry("r1"), 100);
  q.enqueue(entry("r2"), 100);
  q.enqueue(entry("f1"), 1);
  claim("f1", 10);  // lease expiry 70
  // With a limit of 1 the in-flight row must still win, as 70 comes before 100; applying the limit
  // to the queue alone would give r1.
  auto one = q.list(1);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].entry.qid, "f1");
  EXPECT_TRUE(one[0].in_flight);
  EXPECT_EQ(one[0].due, 70u);
  auto all = q.list(10);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].entry.qid, "r1");
  EXPECT_EQ(all[2].entry.qid, "r2");
  put(Keyspace::queue_inflight("junk"), "\x02garbage");
  // A row that does not decode is left out of the listing and does not make the call fail.
  EXPECT_EQ(q.list(10).size(), 3u);
}

TEST_F(QueueOps, BounceDeliversItsOwnNotificationToTheHostedSender) {
  q.enqueue(entry("b1"), 50);
  BounceOutcome r = q.bounce(*st, lookup, "b1", "ops@h", "550 5.1.1 administratively bounced by an operator", 100);
  ASSERT_TRUE(std::holds_alternative<Bounced>(r));
  EXPECT_EQ(std::get<Bounced>(r).accept_id, "acc-b1");
  EXPECT_EQ(std::get<Bounced>(r).dsn, DsnResult::Delivered);
  // The pending row is removed once its message has been delivered, so a later pass does not pick
  // it up.
  EXPECT_FALSE(get(Keyspace::dsn_due("b1")));
  auto msgs = inbox();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_NE(msgs[0].find("Status: 5.1.1\r\n"), std::string::npos);
  EXPECT_NE(msgs[0].find("Subject: original"), std::string::npos);
  // Not hosted: dropped; empty sender: none owed.
  q.enqueue(entry("b2", "Stranger@remote.example"), 50);
  r = q.bounce(*st, lookup, "b2", "ops@h", "550", 100);
  EXPECT_EQ(std::get<Bounced>(r).dsn, DsnResult::NotHosted);
  EXPECT_FALSE(get(Keyspace::dsn_due("b2")));
  q.enqueue(entry("b3", ""), 50);
  r = q.bounce(*st, lookup, "b3", "ops@h", "550", 100);
  EXPECT_EQ(std::get<Bounced>(r).dsn, DsnResult::NoSender);
  EXPECT_EQ(inbox().size(), 1u);
  // A sender who is not hosted must not get an account created as a side effect.
  EXPECT_TRUE(range(Keyspace::tenant_root("t1") + '\0' + "acct" + '\0' + "Stranger@remote.example").empty());
}

// One pass over three rows, one of which fails, then the same row retried, repeated and finally a
// batch over the limit.
TEST_F(QueueOps, AFailingNotificationIsSkippedAndTheOthersGoOut) {
  // Three pending rows: the middle one cannot be appended (an account key
  // holding a NUL is refused by the store).
  for (const char* id : {"d1", "d2", "d3"}) {
    QueueEntry e = entry(id);
    // Written straight to the cell, without a ledger entry or a settle, since the pass works from
    // these rows alone.
    put(Keyspace::dsn_due(id), DsnDue{e, "5.1.1", "", "550"}.encode());
  }
  SenderLookup picky = [](std::string_view) -> std::optional<DsnMailbox> { return DsnMailbox{"t1", "alice@x.example"}; };
  std::map<std::string, int> calls;
  // All three rows share one sender, and rows are taken in key order, so the second call belongs
  // to d2. The explicit length 11 keeps the text after the NUL, which a plain literal would lose.
  SenderLookup failing_d2 = [&](std::string_view s) -> std::optional<DsnMailbox> {
    if (++calls[std::string(s)] == 2) return DsnMailbox{"t1", std::string("bad\0account", 11)};
    return DsnMailbox{"t1", "alice@x.example"};
  };
  DsnPass pass = q.process_dsn_due(*st, failing_d2, 100, 8);
  EXPECT_EQ(pass.delivered, 2u);
  EXPECT_EQ(pass.failed, 1u);
  // The failed row stays for a later pass, while the two delivered ones are gone.
  EXPECT_EQ(range(Keyspace::dsn_due_prefix()).size(), 1u);
  EXPECT_TRUE(get(Keyspace::dsn_due("d2")));
  // The next pass delivers it, and a repeated delivery is recognised by its token.
  pass = q.process_dsn_due(*st, picky, 100, 8);
  EXPECT_EQ(pass.delivered, 1u);
  EXPECT_EQ(inbox().size(), 3u);
  // Puts back a row that was already delivered, as if its removal had been lost. It counts as
  // delivered and is cleared, but the inbox stays at three messages.
  put(Keyspace::dsn_due("d2"), DsnDue{entry("d2"), "5.1.1", "", "550"}.encode());
  pass = q.process_dsn_due(*st, picky, 100, 8);
  EXPECT_EQ(pass.delivered, 1u);
  EXPECT_EQ(inbox().size(), 3u);
  EXPECT_TRUE(range(Keyspace::dsn_due_prefix()).empty());
  // Nine rows and a limit of 8 leave the ninth; an undecodable one is dropped.
  for (int i = 0; i < 9; ++i) put(Keyspace::dsn_due("n" + std::to_string(i)), DsnDue{entry("n" + std::to_string(i)), "5.1.1", "", ""}.encode());
  // "m-junk" sorts before "n0" and uses one of the 8 places. The pass thus drops it, delivers n0
  // to n6 and leaves n7 and n8.
  put(Keyspace::dsn_due("m-junk"), "\x02");
  pass = q.process_dsn_due(*st, picky, 100, 8);
  EXPECT_EQ(pass.delivered, 7u);
  EXPECT_EQ(pass.dropped, 1u);
  EXPECT_EQ(range(Keyspace::dsn_due_prefix()).size(), 2u);
}

TEST_F(QueueOps, PausedReadsUnreadableAsRunning) {
  EXPECT_FALSE(q.paused());
  q.set_paused(PauseState{5, "me", "why"});
  EXPECT_EQ(q.paused(), (PauseState{5, "me", "why"}));
  // The version byte is right, but five bytes cannot hold the 8-byte time that follows it.
  put(Keyspace::queue_paused(), "\x01short");
  EXPECT_FALSE(q.paused());
}

}  // namespace
