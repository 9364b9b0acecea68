#pragma once
// Two embedded cells for the backup program: the live cell with a bucket on
// the shared S3 test server and one hosted account, and a scratch cell
// carrying the scratch marker. The restore tool is the stand-in, found on a
// search path of its own; its container holds row snapshots of the live cell
// that the test takes, each at one read version, and the blob mirror is a
// copy of the bucket's objects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/cell_audit.hpp"
#include "store/s3_relay.hpp"
#include "store/s3_server.hpp"
#include "harness.hpp"
#include "program_s3.hpp"
#include "row_snapshot.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/scratch.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::test {

using Rows = std::map<std::string, std::string>;

inline Rows dump_range(fdb::Database& db, std::string_view begin = std::string_view("\0", 1),
                       std::string_view end = "\xFF") {
  Rows rows;
  store::scan_rows(db, begin, end, [&](const fdb::KeyValue& kv) { rows.emplace(kv.key, kv.value); });
  return rows;
}

// The invocations the stand-in logged, each as its argument list.
inline std::vector<std::vector<std::string>> restore_log(const std::string& path) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream f(path, std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    size_t at = 0;
    for (;;) {
      size_t sep = line.find('\x1f', at);
      args.push_back(line.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
      if (sep == std::string::npos) break;
      at = sep + 1;
    }
    runs.push_back(std::move(args));
  }
  return runs;
}

using test_support::unescape_key;

// Runs the backup program with its object store behind a relay, and kills it
// (SIGKILL) just before its first request of the method reaches the server.
inline int kill_at_first(store::blobtest::S3Relay& relay, const std::string& method,
                         const std::vector<std::string>& args, const EnvChanges& env) {
  std::atomic<test_support::Child*> running{nullptr};
  std::atomic<bool> fired{false};
  relay.before_first(method, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running.load() == nullptr && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (auto* c = running.load()) c->kill_now();
    fired = true;
  });
  test_support::ChildOptions o;
  o.env = env;
  o.env["TOLVIN_S3_ENDPOINT"] = relay.endpoint();
  test_support::Child child(program_path("tolvin-backup"), args, o);
  running = &child;
  const int status = child.wait();
  EXPECT_TRUE(fired.load()) << method;
  return status;
}

class BackupCells : public ::testing::Test {
 protected:
  store::blobtest::S3Server& s3 = shared_s3();
  EmbeddedCell live_cell, scratch_cell;
  fdb::Database live_db = live_cell.open();
  fdb::Database scratch_db = scratch_cell.open();
  TempDir dir;
  std::string bucket = fresh_bucket("bk");
  std::string container = dir / "container";
  std::string mirror = dir / "mirror";
  std::string state = dir / "state";
  std::string bin = dir / "bin";
  std::string log = dir / "restore.log";
  std::unique_ptr<store::Store> live;
  std::string tenant;
  std::string account = "a@x.example";

  void SetUp() override {
    std::filesystem::create_directories(container);
    std::filesystem::create_directories(mirror);
    std::filesystem::create_directories(bin);
    chmod(bin.c_str(), 0755);
    std::filesystem::create_symlink(TOLVIN_RESTORE_STANDIN, bin + "/fdbrestore");
    live = std::make_unique<store::Store>(live_db, store::BlobStore::connect(s3.config(bucket)));
    live->with_inline_max(65536);
    live->blob()->ensure_bucket();
    admin::provision::ProvisionRegistry reg(live_db);
    tenant = reg.create_tenant("acme" + store::blobtest::random_token(6), "plan", "cell-1").id;
    account = reg.create_account_full(tenant, "a", "x.example", "", "", {}, 0).address;
    mark_scratch(scratch_db);
  }

  static void mark_scratch(fdb::Database& db) {
    fdb::run(db, [](fdb::Transaction& tx) { tx.set(store::scratch::kMarkerKey, store::scratch::kScratch); });
  }

  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges e = live_cell.env();
    store::BlobConfig c = s3.config(bucket);
    add_s3_env(e, c);
    e["TOLVIN_CELL_CLUSTER_FILE"] = live_cell.cluster_file();
    e["TOLVIN_SCRATCH_CLUSTER_FILE"] = scratch_cell.cluster_file();
    e["TOLVIN_FDB_BACKUP_URL"] = "file://" + container;
    e["TOLVIN_BLOB_BACKUP_DIR"] = mirror;
    e["TOLVIN_BACKUP_STATE_DIR"] = state;
    e["TOLVIN_TEST_RESTORE_LOG"] = log;
    e["PATH"] = bin + ":/usr/bin:/bin";
    e["NO_COLOR"] = "1";
    e["TOLVIN_TEST_RESTORE_FAULT"] = std::nullopt;
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  RunResult backup(const std::vector<std::string>& args, EnvChanges extra = {}) const {
    return run(program_path("tolvin-backup"), args, env(std::move(extra)));
  }

  // The live cell's rows read in one transaction (one read version), as the
  // snapshot of that version; the latest snapshot unless a later one is taken.
  Rows snapshot(uint64_t version, const std::string& timestamp = "") {
    Rows rows = fdb::read(live_db, [&](fdb::Transaction& tx) {
      Rows r;
      for (auto& [k, v] : store::range_kv(tx, std::string(1, '\0'), "\xFF", store::kNoLimit, false))
        r.emplace(k, v);
      return r;
    });
    test_support::write_snapshot(container + "/snap-" + std::to_string(version), rows);
    write_file(container + "/latest", std::to_string(version) + "\n");
    if (!timestamp.empty()) {
      std::ofstream t(container + "/timestamps", std::ios::app);
      t << timestamp << " " << version << "\n";
    }
    return rows;
  }

  // The blob mirror: every object of the bucket, under the same key.
  void mirror_bucket() {
    const std::filesystem::path root = std::filesystem::path(s3.data_dir()) / bucket;
    for (const std::string& key : store::audit::bucket_keys(s3, bucket)) {
      std::filesystem::create_directories(std::filesystem::path(mirror + "/" + key).parent_path());
      std::filesystem::copy_file(root / (key + "._S3rver_object"), mirror + "/" + key,
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }

  uint64_t append(const std::string& mailbox, const std::string& body, std::vector<std::string> flags = {},
                  std::optional<int64_t> date = 1700000000) {
    store::AppendRequest req;
    req.flags = std::move(flags);
    req.internal_date = date;
    return std::get<store::Appended>(live->append_message(tenant, account, mailbox, body, req)).uid;
  }

  static Rows within(const Rows& rows, const std::string& begin, const std::string& end) {
    Rows out;
    for (auto it = rows.lower_bound(begin); it != rows.end() && it->first < end; ++it) out.insert(*it);
    return out;
  }

  std::string acct_begin() const { return store::Keyspace::account(tenant, account) + std::string(1, '\0'); }
  std::string acct_end() const { return store::Keyspace::account(tenant, account) + std::string(1, '\x01'); }
};

// A message body of the given size, unique by its seed.
inline std::string body_of(size_t size, const std::string& seed) {
  std::string b = "From: a@x.example\r\nSubject: " + seed + "\r\n\r\n";
  while (b.size() < size) b += seed + " line of text for the backup tests\r\n";
  b.resize(size);
  return b;
}

}  // namespace tolvin::test
