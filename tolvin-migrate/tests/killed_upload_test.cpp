// An import or a copy killed right after a body went into the object store,
// before the commit that records it; the source then loses the message, the
// job runs again, and tolvin-backup gc-sweep runs once the mark of that put
// is due: the object store holds nothing that no row names. Run as
// programs, over a directory store so that the sweep can run at a later
// clock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "child.hpp"
#include "harness.hpp"
#include "program_fixture.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"

namespace tolvin::migrate {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using store::Keyspace;

class KilledUpload : public Program {
 protected:
  fs::path objects = fs::path(dir_.path()) / "objects";

  test_support::EnvChanges env(test_support::EnvChanges extra = {}) const {
    test_support::EnvChanges e = program_env(cluster_file_);
    e["TOLVIN_S3_ENDPOINT"] = "file://" + objects.string();
    e["NO_COLOR"] = "1";
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Runs the program until it holds still right after its first put of a
  // body into the object store, then kills it.
  void kill_after_first_put(const std::vector<std::string>& args, const std::string& input = "") {
    test_support::ChildOptions o;
    o.env = env({{"TOLVIN_TEST_STOP_AT", "store.body-put"}});
    o.stdin_pipe = !input.empty();
    test_support::Child child(program(), args, o);
    if (!input.empty()) child.send(input);
    ASSERT_TRUE(child.wait_stopped()) << "no body was put";
    child.kill_now();
    EXPECT_EQ(child.wait(), 128 + SIGKILL);
  }

  test_support::RunResult run_to_end(const std::vector<std::string>& args, const std::string& input = "") const {
    test_support::RunOptions o;
    o.env = env();
    o.stdin_data = input;
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_to_end(argv, o);
  }

  // The sweep, at a clock past the due time of every mark a put writes.
  void sweep_past_the_grace() {
    test_support::EnvChanges e = env(test::frozen_clock(store::now_secs() + store::Store::kPutMarkerSecs + 3600));
    e["TOLVIN_CELL_CLUSTER_FILE"] = cluster_file_;
    auto r = test::run(test::program_path("tolvin-backup"), {"gc-sweep"}, e);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The objects of the store (its files below blobs/) whose body has no
  // count row, and every collection marker left.
  std::vector<std::string> unnamed_objects() {
    std::vector<std::string> out;
    const fs::path top = objects / "blobs";
    if (!fs::exists(top)) return out;
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      if (!e.is_regular_file() || e.path().filename().string().starts_with(".")) continue;
      auto id = store::BlobId::from_hex(e.path().filename().string());
      if (!id || !fdb::read(db_, [&](fdb::Transaction& tx) { return tx.get(Keyspace::blob(id->bytes())).get(); }))
        out.push_back(fs::relative(e.path(), objects).string());
    }
    return out;
  }
  size_t markers() {
    size_t n = 0;
    store::scan_rows(db_, Keyspace::blob_gc_prefix(), Keyspace::prefix_end(Keyspace::blob_gc_prefix()),
                     [&](const fdb::KeyValue&) { ++n; });
    return n;
  }
  bool object_of(const std::string& body) const {
    return fs::exists(objects / store::BlobId::for_bytes(body).object_key());
  }
  size_t objects_of(const std::vector<std::string>& bodies) const {
    size_t n = 0;
    for (const auto& b : bodies) n += object_of(b);
    return n;
  }

  // Once swept past the grace: nothing left that no row names, no marker,
  // and none of the bodies the source lost.
  void expect_no_orphan_after_the_sweep(const std::vector<std::string>& lost) {
    sweep_past_the_grace();
    EXPECT_EQ(unnamed_objects(), std::vector<std::string>{});
    EXPECT_EQ(markers(), 0u);
    EXPECT_EQ(objects_of(lost), 0u);
  }
};

TEST_F(KilledUpload, ImportLocalThenTheLargeMessagesRemovedLeavesNoOrphan) {
  const std::string dest = account("kai");
  const fs::path root = fs::path(dir_.path()) / "md";
  fs::create_directories(root / "cur");
  fs::create_directories(root / "new");
  std::vector<fs::path> large;
  std::vector<std::string> large_bodies;
  for (int i = 0; i < 24; ++i) {
    const bool big = i % 3 == 0;
    const std::string body = body_of_size(big ? kInline + 100 + static_cast<size_t>(i) : 300, 500 + i);
    const fs::path file = root / "cur" / ("14000000" + std::to_string(10 + i) + ".m" + std::to_string(i) + ":2,S");
    write_file(file.string(), body);
    if (big) {
      large.push_back(file);
      large_bodies.push_back(body);
    }
  }
  const std::vector<std::string> args{"import-local", "--maildir", root.string(), "--address", dest, "--rate", "0"};
  kill_after_first_put(args);
  ASSERT_GE(objects_of(large_bodies), 1u);
  // The source no longer holds its large messages.
  for (const auto& f : large) fs::remove(f);
  auto r = run_to_end(args);
  ASSERT_EQ(r.status, 0) << r.err;
  expect_no_orphan_after_the_sweep(large_bodies);
  const Coords c = coords(dest);
  EXPECT_EQ(store_->list_uids(c.tenant, c.account, "INBOX").size(), 24u - large.size());
}

TEST_F(KilledUpload, MigrateRunThenTheSourceMessagesExpungedLeavesNoOrphan) {
  const MailUser& user = source_user(3);
  const std::string dest = account("kit");
  server().create_mailbox(user, "Killed");
  std::vector<Message> msgs;
  std::vector<std::string> large_bodies;
  for (int i = 0; i < 24; ++i) {
    const bool big = i % 3 == 0;
    msgs.push_back({{}, format_internaldate(1400000000 + i * 61),
                    body_of_size(big ? kInline + 100 + static_cast<size_t>(i) : 300, 900 + i)});
    if (big) large_bodies.push_back(msgs.back().body);
  }
  const std::vector<uint64_t> uids = server().append(user, "Killed", msgs);
  std::vector<std::string> args{"run"};
  for (const auto& a : source_args()) args.push_back(a);
  args.insert(args.end(), {"--account", user.name + ":" + dest});
  kill_after_first_put(args, user.password);
  ASSERT_GE(objects_of(large_bodies), 1u);
  // The source expunges its large messages.
  std::string set;
  for (size_t i = 0; i < uids.size(); i += 3) set += (set.empty() ? "" : ",") + std::to_string(uids[i]);
  server().doveadm({"expunge", "-u", user.name, "mailbox", "Killed", "uid", set});
  ASSERT_EQ(server().status(user, "Killed").messages, 24u - large_bodies.size());
  auto r = run_to_end(args, user.password + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  expect_no_orphan_after_the_sweep(large_bodies);
  const Coords c = coords(dest);
  EXPECT_EQ(store_->list_uids(c.tenant, c.account, "Killed").size(), 24u - large_bodies.size());
}

}  // namespace
}  // namespace tolvin::migrate
