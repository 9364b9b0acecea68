// The copy against sources that misbehave: a connection cut in the middle,
// a server that reports no UIDNEXT, and a per-message cap far below the
// batch size.
#include <gtest/gtest.h>

#include <thread>

#include "migration_fixture.hpp"
#include "migrate/peer.hpp"
#include "migrate/relay.hpp"
#include "tolvin/core/log.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Source.*");

namespace tolvin::migrate {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Source : public MigrationTest {};

std::vector<Message> sized(int n, size_t size, int seed) {
  std::vector<Message> out;
  for (int i = 0; i < n; ++i)
    out.push_back({{}, format_internaldate(1300000000 + i * 3600), body_of_size(size + static_cast<size_t>(i), seed * 100 + i)});
  return out;
}

TEST_F(Source, ACutConnectionBacksOffReconnectsAndFinishes) {
  const MailUser& user = source_user(7);
  const std::string dest = account("mo");
  auto want = put(server(), user, "INBOX", sized(60, 500, 1));
  TcpRelay relay(server().imap_port());
  ThrottleConfig t;
  t.rate = 40;  // about 1.5 s for the folder: time to cut it in the middle
  t.body_batch = 4;
  auto m = migrator(MigrateOptions{}, t);
  AccountJob job{source(user), dest};
  job.source.port = relay.port();
  Coords c = coords(dest);

  std::atomic<size_t> cut_at{0};
  std::thread cutter([&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (store_->list_uids(c.tenant, c.account, "INBOX").size() < 15) {
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(2ms);
    }
    cut_at = relay.cut();
  });
  log::Capture events;
  AccountOutcome out = account_task(*m, job, true, false);
  cutter.join();

  EXPECT_EQ(cut_at.load(), 1u);  // the one connection of the copy was cut
  EXPECT_EQ(out.report.error, "");
  EXPECT_TRUE(out.findings.empty());
  auto warns = events.with_message(
      "source error; backing off and retrying (already-copied messages are skipped by the resume marks)");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(*warns[0].value_of("folder"), "INBOX");
  EXPECT_EQ(*warns[0].value_of("attempt"), "1");
  EXPECT_EQ(warns[0].value_of("wait")->back(), 's');
  EXPECT_EQ(warns[0].value_of("error")->rfind("source: ", 0), 0u);
  EXPECT_EQ(relay.accepted(), 2u);  // the copy, then the reconnect
  // The retried folder's report counts what the second attempt found.
  EXPECT_EQ(out.report.migrated + out.report.skipped_existing, 60u);
  EXPECT_GE(out.report.skipped_existing, 15u);
  expect_holds(dest, "INBOX", want);
}

TEST_F(Source, TooSmallACapForTheBatchStillCopies) {
  // With a cap of 100,000 bytes a response may hold 1.2 MB; eight bodies of
  // 90 kB are well within --batch-bytes, but twenty are not within the
  // response budget.
  const MailUser& user = source_user(8);
  const std::string dest = account("ned");
  auto want = put(server(), user, "INBOX", sized(20, 90000, 2));
  MigrateOptions o;
  o.max_message_bytes = 100000;
  ThrottleConfig t = unpaced();
  t.body_batch = 32;
  auto m = migrator(o, t);
  AccountJob job{source(user), dest};
  job.source.max_message_bytes = 100000;
  AccountOutcome out = account_task(*m, job, true, true);
  EXPECT_EQ(out.report.error, "");
  for (const auto& f : out.findings) ADD_FAILURE() << f.line();
  EXPECT_EQ(out.report.migrated, 20u);
  EXPECT_EQ(out.report.verified, 20u);
  expect_holds(dest, "INBOX", want);
}

// A server that gives no UIDNEXT: the UIDs come from UID SEARCH ALL.
TEST_F(Source, WithoutUidnextEveryUidIsRead) {
  const std::string dest = account("ola");
  const std::vector<uint64_t> uids = {2, 5, 9};
  auto body = [](uint64_t uid) { return body_of_size(200 + uid, static_cast<uint32_t>(uid)); };
  ScriptedPeer peer([&](PeerConn& p) {
    p.serve_login();
    std::string tag = p.expect("LIST");
    p.send("* LIST (\\HasNoChildren) \"/\" INBOX\r\n");
    p.ok(tag);
    tag = p.expect("EXAMINE");
    p.send("* 3 EXISTS\r\n* OK [UIDVALIDITY 7] valid\r\n");
    p.ok(tag, "[READ-ONLY] done");
    tag = p.expect("UID SEARCH ALL");
    p.send("* SEARCH 2 5 9\r\n");
    p.ok(tag);
    tag = p.expect("UID FETCH 1:9 (UID FLAGS INTERNALDATE RFC822.SIZE)");
    for (size_t i = 0; i < uids.size(); ++i)
      p.send(fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) INTERNALDATE \"01-Jan-2020 00:00:0{} +0000\" "
                         "RFC822.SIZE {})\r\n",
                         i + 1, uids[i], i, body(uids[i]).size()));
    p.ok(tag);
    tag = p.expect("UID FETCH 2,5,9 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])");
    for (size_t i = 0; i < uids.size(); ++i)
      p.send(fmt::format("* {} FETCH (UID {} FLAGS (\\Seen) INTERNALDATE \"01-Jan-2020 00:00:0{} +0000\" "
                         "RFC822.SIZE {} BODY[] {{{}}}\r\n{})\r\n",
                         i + 1, uids[i], i, body(uids[i]).size(), body(uids[i]).size(), body(uids[i])));
    p.ok(tag);
    tag = p.expect("LOGOUT");
    p.send("* BYE bye\r\n");
    p.ok(tag);
  });
  auto m = migrator(MigrateOptions{});
  AccountOutcome out = m->run_account(AccountJob{peer.config(), dest});
  EXPECT_EQ(peer.finish(), "");
  EXPECT_EQ(out.report.error, "");
  EXPECT_EQ(out.report.source_messages, 3u);
  EXPECT_EQ(out.report.migrated, 3u);
  std::vector<Expected> want;
  for (size_t i = 0; i < uids.size(); ++i)
    want.push_back({store::BlobId::for_bytes(body(uids[i])).hex(), 0, {"\\Seen"}, 1577836800 + static_cast<int64_t>(i)});
  expect_holds(dest, "INBOX", want);
}

}  // namespace
}  // namespace tolvin::migrate
