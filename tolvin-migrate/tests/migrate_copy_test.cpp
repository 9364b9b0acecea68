// The copy and its verification against a real dovecot, read back through
// the store: every message's body, flags and internal date, folder by folder.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>

#include "engine/pool.hpp"
#include "forwarding_tx.hpp"
#include "migration_fixture.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/migrate/metrics.hpp"
#include "tolvin/migrate/resume.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Copy.* Rerun.*");
// Not under faults: it counts the commits of a clean copy; faults add retried attempts.
TOLVIN_NOT_UNDER_FAULTS("Copy.AppendsManyMessagesToATransactionEachWithItsMark");

namespace tolvin::migrate {
namespace {

using namespace testing;

int64_t day(int n) { return 1600000000 + static_cast<int64_t>(n) * 86400 + n * 37; }

std::vector<Finding> of_kind(const std::vector<Finding>& all, Discrepancy kind) {
  std::vector<Finding> out;
  for (const auto& f : all)
    if (f.kind == kind) out.push_back(f);
  return out;
}

const FolderReport* folder_of(const AccountReport& r, const std::string& source) {
  for (const auto& f : r.folders)
    if (f.source_folder == source) return &f;
  return nullptr;
}

class Copy : public MigrationTest {};

// Counts the commits that write collection markers and nothing else.
struct MarkCommits {
  std::atomic<uint64_t> n{0};
};
class MarkCountingTx : public test_support::ForwardingTransaction {
 public:
  MarkCountingTx(fdb::Transaction inner, std::shared_ptr<MarkCommits> counts)
      : ForwardingTransaction(std::move(inner)), counts_(std::move(counts)) {}
  void set(std::string_view key, std::string_view value) override {
    (key.starts_with(store::Keyspace::blob_gc_prefix()) ? marks_ : others_) = true;
    inner_.set(key, value);
  }
  void clear(std::string_view key) override {
    others_ = true;
    inner_.clear(key);
  }
  void clear_range(std::string_view b, std::string_view e) override {
    others_ = true;
    inner_.clear_range(b, e);
  }
  void atomic_op(std::string_view key, std::string_view param, fdb::MutationType type) override {
    others_ = true;
    inner_.atomic_op(key, param, type);
  }
  void commit() override {
    inner_.commit();
    if (marks_ && !others_) ++counts_->n;
  }
  void on_error(const fdb::Error& e) override {
    marks_ = others_ = false;
    inner_.on_error(e);
  }
  void reset() override {
    marks_ = others_ = false;
    inner_.reset();
  }

 private:
  std::shared_ptr<MarkCommits> counts_;
  bool marks_ = false, others_ = false;
};

TEST_F(Copy, EveryFolderArrivesWholeAndVerifies) {
  const MailUser& user = source_user(0);
  const std::string dest = account("ann");
  const std::string long_keyword(70, 'k');
  Dovecot& src = server();

  std::map<std::string, std::vector<Expected>> want;  // by destination mailbox
  // INBOX: keywords, system flags, bodies at the inline limit, one byte over
  // (into the object store), exactly at the size cap and one byte over it.
  constexpr uint64_t kCap = 60000;
  std::vector<Message> inbox = {
      {{"\\Seen", "$Label1", "Work"}, imap_date(day(1)), body_of_size(kInline, 1)},
      {{"\\Flagged", "\\Answered"}, imap_date(day(2)), body_of_size(kInline + 1, 2)},
      {{}, imap_date(day(3)), body_of_size(kCap, 3)},
      {{"\\Seen"}, imap_date(day(4)), body_of_size(kCap + 1, 4)},
      {{"\\Draft", long_keyword}, imap_date(day(5)), body_of_size(300, 5)},
  };
  auto inbox_want = put(src, user, "INBOX", inbox);
  inbox_want.erase(inbox_want.begin() + 3);  // over the cap: never copied
  inbox_want.back().flags.erase(long_keyword);  // not storable
  want["INBOX"] = inbox_want;

  want["Work"] = put(src, user, "Work", {{{"\\Seen"}, imap_date(day(6)), body_of_size(900, 6)}});
  want["Work/Projects"] = put(src, user, "Work/Projects", {{{}, imap_date(day(7)), body_of_size(5000, 7)}});
  want["Work/Projects/2024"] =
      put(src, user, "Work/Projects/2024",
          {{{"\\Seen"}, imap_date(day(8)), body_of_size(100, 8)}, {{}, imap_date(day(9)), body_of_size(120, 9)}});
  want["Sent"] = put(src, user, "Sent", {{{"\\Seen", "\\Answered"}, imap_date(day(10)), body_of_size(700, 10)}});
  want["Trash"] = put(src, user, "Trash", {{{"\\Deleted", "\\Seen"}, imap_date(day(11)), body_of_size(400, 11)}});
  want["Junk"] = put(src, user, "Junk", {{{"$Junk"}, imap_date(day(12)), body_of_size(3000, 12)}});
  want["Archive"] = put(src, user, "Archive", {{{}, imap_date(day(13)), body_of_size(200, 13)}});
  // A modified UTF-7 name lands under its UTF-8 name.
  want["Entw\xC3\xBCrfe"] = put(src, user, "Entw&APw-rfe", {{{}, imap_date(day(14)), body_of_size(250, 14)}});
  // A pair whose names differ only in case, and a folder the operator excludes.
  put(src, user, "Notes", {{{}, imap_date(day(15)), body_of_size(260, 15)}});
  put(src, user, "notes", {{{}, imap_date(day(16)), body_of_size(270, 16)}});
  put(src, user, "Private", {{{}, imap_date(day(17)), body_of_size(280, 17)}});
  // "All Mail" is the server's \All view: skipped as virtual.

  MigrateOptions o;
  o.max_message_bytes = kCap;
  o.mapping.excludes = {"private"};
  ThrottleConfig t = unpaced();
  t.body_batch = 2;
  t.uid_window = 2;
  auto m = migrator(o, t);
  AccountJob job{source(user), dest};
  job.source.max_message_bytes = kCap;
  const uint64_t fetches_before = metrics::SOURCE_BODY_FETCHES.load();
  AccountOutcome out = account_task(*m, job, true, true);

  EXPECT_EQ(out.report.error, "");
  EXPECT_EQ(out.report.tenant_id, tenant_);
  for (const auto& [mailbox, messages] : want) expect_holds(dest, mailbox, messages);
  // Nothing else was written: the skipped folders have no mailbox.
  Coords c = coords(dest);
  std::vector<std::string> boxes = store_->list_mailboxes(c.tenant, c.account);
  std::vector<std::string> expected_boxes;
  for (const auto& [mailbox, messages] : want) expected_boxes.push_back(mailbox);
  std::sort(expected_boxes.begin(), expected_boxes.end());
  EXPECT_EQ(boxes, expected_boxes);

  // The body one byte over the inline limit went to the object store: read
  // it back there with an independent client.
  auto id = store::BlobId::for_bytes(inbox[1].body);
  EXPECT_EQ(backing_.read_behind(id.object_key()), inbox[1].body);
  EXPECT_EQ(backing_.read_behind(store::BlobId::for_bytes(inbox[0].body).object_key()), std::nullopt);

  // The plan: skipped folders with their reasons.
  std::map<std::string, std::string> skipped;
  for (const auto& s : out.report.skipped_folders) skipped[s.source_folder] = s.reason;
  EXPECT_EQ(skipped, (std::map<std::string, std::string>{{"All Mail", "Virtual(\"\\\\All\")"},
                                                          {"Notes", "Collision(\"Notes\")"},
                                                          {"notes", "Collision(\"notes\")"},
                                                          {"Private", "Excluded"}}));

  // Exactly the expected findings: the message over the cap, the keyword
  // that cannot be stored, and INBOX's count (the over-cap message is listed
  // and not verified).
  auto too_large = of_kind(out.findings, Discrepancy::SourceMessageTooLarge);
  ASSERT_EQ(too_large.size(), 1u);
  EXPECT_EQ(too_large[0].expected, std::to_string(kCap + 1));
  EXPECT_EQ(too_large[0].actual, std::to_string(kCap));
  EXPECT_EQ(too_large[0].source_uid, 4u);
  auto unstorable = of_kind(out.findings, Discrepancy::FlagNotStorable);
  ASSERT_EQ(unstorable.size(), 1u);
  EXPECT_EQ(unstorable[0].expected, long_keyword);
  auto counts = of_kind(out.findings, Discrepancy::MessageCountMismatch);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0].source_folder, "INBOX");
  EXPECT_EQ(counts[0].expected, "5");
  EXPECT_EQ(counts[0].actual, "4");
  // The colliding pair holds mail: each folder is a finding, its message
  // left at the source.
  auto left = of_kind(out.findings, Discrepancy::FolderNotMigrated);
  ASSERT_EQ(left.size(), 2u);
  for (const auto& f : left) {
    EXPECT_TRUE(f.source_folder == "Notes" || f.source_folder == "notes") << f.source_folder;
    EXPECT_EQ(f.expected, "1");
  }
  EXPECT_EQ(out.findings.size(), 5u);
  for (const auto& f : out.findings) EXPECT_EQ(f.account, dest);

  // Counts: every folder verified whole except INBOX's over-cap message.
  uint64_t source_total = 0;
  for (const auto& [mailbox, messages] : want) source_total += messages.size();
  EXPECT_EQ(out.report.migrated, source_total);
  EXPECT_EQ(out.report.verified, source_total);
  EXPECT_EQ(out.report.source_messages, source_total + 1 + 2);
  EXPECT_EQ(out.report.discrepancies, 5u);
  const FolderReport* ib = folder_of(out.report, "INBOX");
  ASSERT_NE(ib, nullptr);
  EXPECT_EQ(ib->source_messages, 5u);
  EXPECT_EQ(ib->migrated, 4u);
  EXPECT_EQ(ib->verified, 4u);
  EXPECT_EQ(ib->dest_messages, 4u);
  const FolderReport* drafts = folder_of(out.report, "Entw&APw-rfe");
  ASSERT_NE(drafts, nullptr);
  EXPECT_EQ(drafts->dest_mailbox, "Entw\xC3\xBCrfe");
  // Each message was fetched twice (copy and verification); the one over
  // the cap never.
  EXPECT_EQ(metrics::SOURCE_BODY_FETCHES.load() - fetches_before, 2 * source_total);
  // Quota: the bytes of every stored body, once.
  uint64_t bytes = 0;
  for (const auto& [mailbox, messages] : want)
    for (const Expected& e : messages) bytes += e.size;
  EXPECT_EQ(out.report.bytes, bytes);
  EXPECT_EQ(store_->quota_used(c.tenant, c.account), bytes);
}

}  // namespace
}  // namespace tolvin::migrate

namespace tolvin::migrate {
namespace {

using namespace testing;

std::vector<Message> messages(int n, int seed, size_t size = 600) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i)
    out.push_back({i % 3 == 0 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{},
                   format_internaldate(1500000000 + seed * 1000 + i), body_of_size(size + static_cast<size_t>(i), seed * 100 + i)});
  return out;
}

class Rerun : public MigrationTest {};

TEST_F(Rerun, SecondRunAppendsNothingAndFetchesNoBody) {
  const MailUser& user = source_user(1);
  const std::string dest = account("bob");
  auto inbox = put(server(), user, "INBOX", messages(12, 1));
  auto work = put(server(), user, "Work", messages(9, 2));
  ThrottleConfig t = unpaced();
  t.uid_window = 5;
  auto m = migrator(MigrateOptions{}, t);
  AccountJob job{source(user), dest};

  AccountOutcome first = account_task(*m, job, true, false);
  EXPECT_EQ(first.report.error, "");
  EXPECT_EQ(first.report.migrated, 21u);
  expect_holds(dest, "INBOX", inbox);
  expect_holds(dest, "Work", work);

  const uint64_t fetches = metrics::SOURCE_BODY_FETCHES.load();
  const uint64_t skipped = metrics::MESSAGES_SKIPPED.load();
  AccountOutcome second = account_task(*m, job, true, true);
  EXPECT_EQ(second.report.error, "");
  EXPECT_EQ(second.report.migrated, 0u);
  EXPECT_EQ(second.report.skipped_existing, 21u);
  EXPECT_EQ(metrics::MESSAGES_SKIPPED.load() - skipped, 21u);
  // Only the verification read bodies.
  EXPECT_EQ(metrics::SOURCE_BODY_FETCHES.load() - fetches, 21u);
  EXPECT_EQ(second.report.verified, 21u);
  EXPECT_TRUE(second.findings.empty());
  expect_holds(dest, "INBOX", inbox);
  expect_holds(dest, "Work", work);

  // A new job name is a fresh namespace of marks, yet what the mailboxes
  // already hold is not copied again: it is found by body and date.
  MigrateOptions other;
  other.job = "second-job";
  AccountOutcome again = account_task(*migrator(other, t), job, true, true);
  EXPECT_EQ(again.report.migrated, 0u);
  EXPECT_EQ(again.report.skipped_existing, 21u);
  EXPECT_EQ(again.report.verified, 21u);
  EXPECT_EQ(stored(dest, "INBOX").size(), 12u);
}

TEST_F(Copy, AppendsManyMessagesToATransactionEachWithItsMark) {
  const MailUser& user = source_user(11);
  const std::string dest = account("bulk");
  // Bodies on both sides of the inline limit, over several fetched batches
  // and windows, in two folders.
  std::vector<Message> inbox = messages(150, 3, kInline - 75);
  std::vector<Message> work = messages(40, 4, 400);
  auto inbox_want = put(server(), user, "INBOX", inbox);
  auto work_want = put(server(), user, "Work", work);
  ThrottleConfig t = unpaced();
  t.uid_window = 70;
  // The store counts apart the commits of the marks the objects' puts write first.
  auto marks = std::make_shared<MarkCommits>();
  auto counted = std::make_shared<store::Store>(test_support::wrapping<MarkCountingTx>(db_, marks), backing_.store());
  counted->with_inline_max(kInline);
  auto m = std::make_shared<Migrator>(MigrateOptions{}, counted, registry_, std::make_shared<Throttle>(t));

  const fdb::EmbeddedCounts before = fdb::embedded_counts();
  AccountOutcome out = account_task(*m, AccountJob{source(user), dest}, true, true);
  const fdb::EmbeddedCounts after = fdb::embedded_counts();
  EXPECT_EQ(out.report.error, "");
  EXPECT_EQ(out.report.migrated, inbox.size() + work.size());
  EXPECT_EQ(out.report.verified, inbox.size() + work.size());
  EXPECT_TRUE(out.findings.empty());
  expect_holds(dest, "INBOX", inbox_want);
  expect_holds(dest, "Work", work_want);
  // Far fewer commits than messages: the appends, and the verification's
  // marks of what it found byte-exact, went many to a transaction; the
  // marks of the objects' puts took one commit a fetched batch at most.
  const uint64_t commits = after.commits - before.commits, mark_commits = marks->n.load();
  EXPECT_LT((commits - mark_commits) * 8, inbox.size() + work.size()) << commits << " " << mark_commits;
  size_t objects = 0;
  for (const auto* box : {&inbox, &work})
    for (const Message& msg : *box) objects += msg.body.size() > kInline;
  EXPECT_GT(mark_commits, 0u);
  EXPECT_LT(mark_commits * 4, objects) << mark_commits;
  // And each message still has its own resume mark.
  Coords c = coords(dest);
  const uint64_t v = server().status(user, "INBOX").uidvalidity;
  EXPECT_EQ(store_->list_append_tokens(c.tenant, c.account, resume::folder_prefix("default", "INBOX", v)).size(),
            inbox.size());
  // The side work ran on the run's fixed workers.
  EXPECT_LE(m->pool().started(), 6 * t.account_concurrency);
  // A second pass takes every body as already found byte-exact.
  const uint64_t fetches = metrics::SOURCE_BODY_FETCHES.load();
  AccountOutcome again = account_task(*m, AccountJob{source(user), dest}, false, true);
  EXPECT_EQ(again.report.verified, inbox.size() + work.size());
  EXPECT_EQ(metrics::SOURCE_BODY_FETCHES.load(), fetches);
}

// A source that gives the folder a new UIDVALIDITY after its copy (as some
// do on every EXAMINE): verification finds each message by content, says so
// in a notice, and passes with nothing copied twice.
TEST_F(Rerun, ChangedUidvalidityIsANoticeAndItsMessagesAreFoundByContent) {
  const MailUser& user = source_user(2);
  const std::string dest = account("cy");
  put(server(), user, "INBOX", messages(3, 3));
  auto work_messages = put(server(), user, "Work", messages(4, 4));
  auto m = migrator(MigrateOptions{});
  AccountJob job{source(user), dest};
  AccountOutcome copied = m->run_account(job);
  ASSERT_EQ(copied.report.error, "");
  const FolderReport* work = nullptr;
  for (const auto& f : copied.report.folders)
    if (f.source_folder == "Work") work = &f;
  ASSERT_NE(work, nullptr);
  const uint64_t old_v = work->source_uidvalidity;
  const uint64_t new_v = old_v + 1000;
  server().doveadm({"mailbox", "update", "-u", user.name, "--uid-validity", std::to_string(new_v), "Work"});

  const uint64_t fetches = metrics::SOURCE_BODY_FETCHES.load();
  verify_account(*m, job, copied.plan.folders, copied.report, copied.findings);
  ASSERT_EQ(copied.findings.size(), 1u);
  const Finding& f = copied.findings[0];
  EXPECT_EQ(f.kind, Discrepancy::UidValidityChanged);
  EXPECT_FALSE(is_discrepancy(f.kind));
  EXPECT_EQ(f.source_folder, "Work");
  EXPECT_EQ(f.dest_mailbox, "Work");
  EXPECT_EQ(f.expected, std::to_string(old_v));
  EXPECT_EQ(f.actual, std::to_string(new_v));
  EXPECT_FALSE(f.source_uid || f.source_uidvalidity || f.dest_uid);
  // Every body was read and found in the cell.
  EXPECT_EQ(metrics::SOURCE_BODY_FETCHES.load() - fetches, 7u);
  EXPECT_EQ(copied.report.verified, 7u);
  EXPECT_EQ(copied.report.discrepancies, 0u);
  // A copy now finds them under their new UIDs: nothing is copied again.
  AccountOutcome again = account_task(*m, job, true, true);
  EXPECT_EQ(again.report.migrated, 0u);
  EXPECT_EQ(again.report.verified, 7u);
  EXPECT_EQ(again.report.discrepancies, 0u);
  expect_holds(dest, "Work", work_messages);
}

TEST_F(Rerun, DeletedCopyComesBackOnlyWithRepair) {
  const MailUser& user = source_user(3);
  const std::string dest = account("di");
  auto inbox = put(server(), user, "INBOX", messages(6, 5));
  auto m = migrator(MigrateOptions{});
  AccountJob job{source(user), dest};
  ASSERT_EQ(account_task(*m, job, true, false).report.migrated, 6u);

  Coords c = coords(dest);
  std::vector<Stored> before = stored(dest, "INBOX");
  ASSERT_EQ(before.size(), 6u);
  ASSERT_TRUE(store_->purge(c.tenant, c.account, "INBOX", before[2].uid));

  AccountOutcome normal = account_task(*m, job, true, true);
  EXPECT_EQ(normal.report.migrated, 0u);
  EXPECT_EQ(normal.report.skipped_existing, 6u);
  EXPECT_EQ(stored(dest, "INBOX").size(), 5u);
  // One finding for the gone copy, and the folder's count line.
  ASSERT_EQ(normal.findings.size(), 2u);
  EXPECT_EQ(normal.findings[0].kind, Discrepancy::MarkedButMissing);
  EXPECT_EQ(normal.findings[0].dest_uid, before[2].uid);
  EXPECT_EQ(normal.findings[1].kind, Discrepancy::MessageCountMismatch);
  EXPECT_EQ(normal.findings[1].expected, "6");
  EXPECT_EQ(normal.findings[1].actual, "5");

  MigrateOptions repair;
  repair.repair = true;
  log::Capture events;
  AccountOutcome repaired = account_task(*migrator(repair), job, true, true);
  EXPECT_EQ(events.with_message("repair: mark points at a message that is gone; clearing").size(), 1u);
  EXPECT_EQ(repaired.report.migrated, 1u);
  EXPECT_EQ(repaired.report.skipped_existing, 5u);
  EXPECT_TRUE(repaired.findings.empty());
  EXPECT_EQ(repaired.report.verified, 6u);
  expect_holds(dest, "INBOX", inbox);
  std::vector<Stored> after = stored(dest, "INBOX");
  EXPECT_GT(after.back().uid, before.back().uid);  // the copy got a new UID
}

TEST_F(Rerun, DestinationMustExistAndBelongToTheTenant) {
  const MailUser& user = source_user(4);
  const std::string dest = account("eve");
  const uint64_t done = metrics::ACCOUNTS_DONE.load();
  // The source is never contacted: it points at nothing.
  SourceConfig nowhere = source(user);
  nowhere.port = free_port();
  auto m = migrator(MigrateOptions{});
  AccountOutcome missing = account_task(*m, AccountJob{nowhere, "Nobody@Dest.Example"}, true, true);
  EXPECT_EQ(missing.report.error, "configuration: destination account does not exist: Nobody@Dest.Example");
  EXPECT_EQ(missing.report.tenant_id, "");
  EXPECT_EQ(missing.report.dest_address, "Nobody@Dest.Example");
  EXPECT_EQ(missing.report.source_user, user.name);

  MigrateOptions guarded;
  guarded.tenant = "some-other-tenant";
  AccountOutcome foreign = account_task(*migrator(guarded), AccountJob{nowhere, dest}, true, true);
  EXPECT_EQ(foreign.report.error, "configuration: destination account " + dest +
                                      " belongs to another tenant than --tenant some-other-tenant");
  EXPECT_EQ(metrics::ACCOUNTS_DONE.load(), done);

  // The guard naming the right tenant lets it through (and now the closed
  // port is what fails).
  guarded.tenant = tenant_;
  AccountOutcome own = account_task(*migrator(guarded), AccountJob{nowhere, dest}, true, true);
  EXPECT_EQ(own.report.tenant_id, tenant_);
  EXPECT_EQ(own.report.error.rfind("source: ", 0), 0u) << own.report.error;
  EXPECT_EQ(metrics::ACCOUNTS_DONE.load(), done);
}

TEST_F(Rerun, AnAccountThatMayNotReceiveMailIsRefused) {
  const MailUser& user = source_user(9);
  admin::provision::AccountRecord rec = registry_.create_account_full(tenant_, "sus", "dest.example", "", "", {}, 0);
  registry_.set_account_status(rec.id, admin::provision::AccountStatus::Suspended);
  SourceConfig nowhere = source(user);
  nowhere.port = free_port();
  AccountOutcome out = account_task(*migrator(MigrateOptions{}), AccountJob{nowhere, rec.address}, true, true);
  EXPECT_EQ(out.report.error, "configuration: account \"sus@dest.example\" is suspended and does not receive mail");
  EXPECT_EQ(out.report.tenant_id, "");
}

TEST_F(Rerun, ExpiredAppendMarkersGoWhenTheAccountIsDone) {
  const MailUser& user = source_user(10);
  const std::string dest = account("mark");
  put(server(), user, "INBOX", messages(3, 6));
  Coords c = coords(dest);
  const uint64_t today = store::now_secs() / 86400;
  const std::string old = store::Keyspace::append_marker(c.tenant, c.account, today - 3, store::Hash16{});
  fdb::run(db_, [&](fdb::Transaction& tx) { tx.set(old, "x"); });
  ASSERT_EQ(account_task(*migrator(MigrateOptions{}), AccountJob{source(user), dest}, true, false).report.migrated, 3u);
  EXPECT_FALSE(fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(old).get(); }).has_value());
  // This run's own markers are within their window and stay.
  const std::string prefix = store::Keyspace::append_marker_prefix(c.tenant, c.account);
  auto left = fdb::read(db_, [&](fdb::Transaction& tx) {
    return store::range_keys(tx, prefix, store::Keyspace::prefix_end(prefix), false).size();
  });
  EXPECT_EQ(left, 3u);
}

// The verification reads each fetched batch's copies back together (marks,
// records, flags, bodies inline and in the object store) over many batches,
// and gives each spoilt copy the findings it always had: a mark moved to
// another message (its body differs, and its date), an inline body row
// lost (the body is then looked for in the object store), an inline body altered, an object lost, a copy removed.
TEST_F(Copy, VerificationReadsEachBatchTogetherAndNamesEachSpoiltCopy) {
  const MailUser& user = source_user(5);
  const std::string dest = account("bulk");
  std::vector<Message> ms;
  for (int i = 0; i < 40; ++i)
    ms.push_back({{"\\Seen"}, imap_date(day(i)), body_of_size(i % 5 == 0 ? kInline + 100 + i : 200 + i, 500 + i)});
  auto inbox = put(server(), user, "INBOX", ms);
  auto m = migrator(MigrateOptions{});
  AccountJob job{source(user), dest};
  ASSERT_EQ(account_task(*m, job, true, false).report.migrated, 40u);
  const Coords c = coords(dest);
  const std::vector<Stored> before = stored(dest, "INBOX");
  ASSERT_EQ(before.size(), 40u);
  auto record = [&](size_t i) { return *store_->message_record(c.tenant, c.account, "INBOX", before[i].uid); };
  const std::string token3 = resume::token(m->options().job, "INBOX", server().status(user, "INBOX").uidvalidity, 4);
  ASSERT_NE(store_->bind_append_token(c.tenant, c.account, token3, "INBOX", before[4].uid, true),
            store::Store::TokenBind::NoMessage);
  fdb::run(db_, [&](fdb::Transaction& tx) {
    tx.clear(store::Keyspace::blob_data(record(11).blob_id));
    tx.set(store::Keyspace::blob_data(record(21).blob_id), "altered");
  });
  backing_.store().remove(store::BlobId(record(15).blob_id));
  ASSERT_TRUE(store_->purge(c.tenant, c.account, "INBOX", before[25].uid));

  AccountOutcome out = account_task(*m, job, false, true);
  EXPECT_EQ(out.report.verified, 35u);
  struct Want {
    Discrepancy kind;
    uint64_t source_uid, dest_uid;
    std::string expected, actual, detail;
  };
  const std::vector<Want> want = {
      {Discrepancy::BodyChecksumMismatch, 4, before[4].uid, inbox[3].sha, inbox[4].sha,
       fmt::format("source {} bytes, destination {} bytes", inbox[3].size, inbox[4].size)},
      {Discrepancy::InternaldateMismatch, 4, before[4].uid, imap_date(day(3)), imap_date(day(4)), ""},
      {Discrepancy::UnreadableAtDestination, 12, before[11].uid, "", "",
       "blob: object missing: " + store::BlobId(record(11).blob_id).object_key()},
      {Discrepancy::UnreadableAtDestination, 16, before[15].uid, "", "",
       "blob: object missing: " + store::BlobId(record(15).blob_id).object_key()},
      {Discrepancy::UnreadableAtDestination, 22, before[21].uid, "", "",
       "corruption detected: inline blob sha256 " + store::BlobId(record(21).blob_id).hex()},
      {Discrepancy::MarkedButMissing, 26, before[25].uid, "", "", ""},
  };
  ASSERT_EQ(out.findings.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const Finding& f = out.findings[i];
    EXPECT_EQ(f.kind, want[i].kind);
    EXPECT_EQ(f.source_uid, want[i].source_uid);
    EXPECT_EQ(f.dest_uid, want[i].dest_uid);
    EXPECT_EQ(f.expected, want[i].expected);
    EXPECT_EQ(f.actual, want[i].actual);
    EXPECT_EQ(f.detail, want[i].detail);
  }
  EXPECT_EQ(out.findings.back().kind, Discrepancy::MessageCountMismatch);
  EXPECT_EQ(out.findings.back().expected, "40");
  EXPECT_EQ(out.findings.back().actual, "35");
}

}  // namespace
}  // namespace tolvin::migrate
