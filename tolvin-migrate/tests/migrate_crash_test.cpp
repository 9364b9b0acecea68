// A copy killed in the middle of a folder, and copies under injected
// database faults, run in a process of their own: every source message ends
// up stored exactly once, with exact counts, quota and reference counts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "child.hpp"
#include "cluster.hpp"
#include "faults.hpp"
#include "migration_fixture.hpp"
#include "tolvin/migrate/resume.hpp"
#include "tolvin/store/keyspace.hpp"
#include "runs.hpp"

// The copy, its verification and its resumption: again under short replies and lost commits.
TOLVIN_RUN_UNDER_FAULTS("Crash.*");

namespace tolvin::migrate {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class Crash : public MigrationTest {
 protected:
  Crash() {
    cluster_file_ = dir_.path() + "/fdb.cluster";
    write_file(cluster_file_, "embedded:" + dir_.path() + "/cell");
  }

  test_support::EnvChanges env(const std::string& faults = "") const { return program_env(cluster_file_, faults); }

  std::vector<std::string> args(const MailUser& user, const std::string& dest, const std::string& rate) const {
    return {"127.0.0.1", std::to_string(server().imap_port()), user.name, user.password, dest, rate, "4", "50"};
  }

  static std::string tool() { return std::string(TOLVIN_TEST_TOOLS_DIR) + "/migrate_account"; }

  // Runs the tool to its end and returns what it printed.
  std::string run_to_end(const MailUser& user, const std::string& dest, const std::string& faults = "") {
    test_support::ChildOptions o;
    o.capture_stdout = true;
    o.env = env(faults);
    test_support::Child child(tool(), args(user, dest, "0"), o);
    std::string out = child.output();
    EXPECT_EQ(child.wait_for(120s), 0) << out;
    return out;
  }

  // Every source message stored exactly once: one copy per body, one mark
  // per message naming it, the quota of the bodies, and one reference per
  // body.
  void expect_exactly_once(const std::string& dest, const std::vector<Expected>& want, const std::string& folder,
                           uint64_t uidvalidity) {
    expect_holds(dest, "INBOX", want);
    Coords c = coords(dest);
    const std::string prefix = resume::folder_prefix("default", folder, uidvalidity);
    auto marks = store_->list_append_tokens(c.tenant, c.account, prefix);
    EXPECT_EQ(marks.size(), want.size());
    std::set<uint64_t> named;
    for (const auto& mk : marks) named.insert(mk.uid);
    std::set<uint64_t> uids;
    for (const Stored& s : stored(dest, "INBOX")) uids.insert(s.uid);
    EXPECT_EQ(named, uids);
    EXPECT_EQ(store_->message_count(c.tenant, c.account, "INBOX"), want.size());
    EXPECT_EQ(store_->recount(c.tenant, c.account, "INBOX"), want.size());
    uint64_t bytes = 0;
    for (const Expected& e : want) {
      bytes += e.size;
      auto id = store::BlobId::from_hex(e.sha);
      EXPECT_EQ(store_->blob_refcount(*id), 1u) << e.sha;
      if (e.size > kInline) {
        EXPECT_TRUE(backing_.read_behind(id->object_key()).has_value()) << e.sha;
      }
    }
    EXPECT_EQ(store_->quota_used(c.tenant, c.account), bytes);
  }

  std::vector<Expected> fill(const MailUser& user, int n, int seed) {
    std::vector<Message> msgs;
    for (int i = 0; i < n; ++i) {
      // A third of the bodies go to the object store.
      size_t size = i % 3 == 0 ? kInline + 1 + static_cast<size_t>(i) * 7 : 300 + static_cast<size_t>(i) * 5;
      msgs.push_back({i % 2 ? std::vector<std::string>{"\\Seen"} : std::vector<std::string>{},
                      format_internaldate(1400000000 + i * 61), body_of_size(size, static_cast<uint32_t>(seed * 1000 + i))});
    }
    return put(server(), user, "INBOX", msgs);
  }

  std::string cluster_file_;
};

TEST_F(Crash, KilledMidFolderThenRerunStoresEachMessageOnce) {
  const MailUser& user = source_user(5);
  const std::string dest = account("kim");
  auto want = fill(user, 120, 1);
  const uint64_t uidvalidity = server().status(user, "INBOX").uidvalidity;
  Coords c = coords(dest);

  {
    // Paced at 60 messages a second, the copy takes about two seconds:
    // killed once a quarter of the folder is stored.
    test_support::ChildOptions o;
    o.env = env();
    o.capture_stdout = true;
    test_support::Child child(tool(), args(user, dest, "60"), o);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (store_->list_uids(c.tenant, c.account, "INBOX").size() < 30) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy did not get going";
      std::this_thread::sleep_for(5ms);
    }
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }
  const size_t at_kill = store_->list_uids(c.tenant, c.account, "INBOX").size();
  EXPECT_GE(at_kill, 30u);
  EXPECT_LT(at_kill, want.size());

  std::string out = run_to_end(user, dest);
  EXPECT_NE(out.find("migrated=" + std::to_string(want.size() - at_kill) + " existing=" + std::to_string(at_kill) +
                     " error=\n"),
            std::string::npos)
      << out;
  expect_exactly_once(dest, want, "INBOX", uidvalidity);
}

TEST_F(Crash, InjectedDatabaseFaultsStoreEachMessageOnce) {
  const MailUser& user = source_user(6);
  const std::string dest = account("lou");
  auto want = fill(user, 80, 2);
  const uint64_t uidvalidity = server().status(user, "INBOX").uidvalidity;
  std::string out = run_to_end(user, dest, "not_committed:0.05,commit_unknown_result:0.05,too_old:0.05");
  EXPECT_NE(out.find("error=\n"), std::string::npos) << out;
  expect_exactly_once(dest, want, "INBOX", uidvalidity);
  // And a rerun under the same faults adds nothing.
  out = run_to_end(user, dest, "not_committed:0.05,commit_unknown_result:0.05,too_old:0.05");
  EXPECT_NE(out.find("migrated=0 existing=80 error=\n"), std::string::npos) << out;
  expect_exactly_once(dest, want, "INBOX", uidvalidity);
}

// The cluster itself goes away in the middle of a folder and comes back:
// the copy rides the outage out and every message is stored exactly once.
class CrashOnCluster : public Crash {
 protected:
  CrashOnCluster() { write_file(cluster_file_, read_file(test_support::PooledCluster::get().cluster_file())); }
};

TEST_F(CrashOnCluster, ServerKilledMidFolderAndRestartedStoresEachMessageOnce) {
  const MailUser& user = source_user(7);
  const std::string dest = account("max");
  auto want = fill(user, 120, 3);
  const uint64_t uidvalidity = server().status(user, "INBOX").uidvalidity;
  Coords c = coords(dest);

  // Paced at 60 messages a second: the server is killed once a quarter of
  // the folder is stored, and brought back a second later.
  test_support::ChildOptions o;
  o.env = env();
  o.capture_stdout = true;
  test_support::Child child(tool(), args(user, dest, "60"), o);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (store_->list_uids(c.tenant, c.account, "INBOX").size() < 30) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the copy did not get going";
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_LT(store_->list_uids(c.tenant, c.account, "INBOX").size(), want.size()) << "the copy ended before the outage";
  auto& cluster = test_support::PooledCluster::get();
  cluster.kill_server();
  std::this_thread::sleep_for(1s);  // the outage
  cluster.restart_server();
  std::string out = child.output();
  EXPECT_EQ(child.wait_for(120s), 0) << out;
  EXPECT_NE(out.find("error=\n"), std::string::npos) << out;
  expect_exactly_once(dest, want, "INBOX", uidvalidity);
  // A rerun finds everything there.
  out = run_to_end(user, dest);
  EXPECT_NE(out.find("migrated=0 existing=120 error=\n"), std::string::npos) << out;
  expect_exactly_once(dest, want, "INBOX", uidvalidity);
}

}  // namespace
}  // namespace tolvin::migrate
