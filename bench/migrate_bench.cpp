// Migration benchmark: tolvin's copy of whole accounts from a local dovecot
// into a fresh embedded cell (throttle off, file object store), beside the
// peers measured in the same run on the same server and the same messages:
// mbsync (isync) pulling the same accounts into Maildir with FSync on, so
// both sides are durable, and a bare UID FETCH of every body by the IMAP
// client (the source's own limit).
//
//   migrate_bench [--messages N] [--accounts K] [--min-kb A] [--max-kb B] [--rounds R]
//
// One account of N messages, then K accounts of N/K each, copied with
// account concurrency K, against K mbsync runs in parallel.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dovecot.hpp"
#include "harness.hpp"
#include "imap_bench_support.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/engine.hpp"
#include "tolvin/migrate/imap_client.hpp"
#include "tolvin/store/store.hpp"

namespace fs = std::filesystem;
using namespace tolvin;
using namespace tolvin::migrate;
using namespace tolvin::migrate::testing;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
  size_t messages = 10000;
  size_t accounts = 8;
  size_t min_kb = 1, max_kb = 200;
  int rounds = 1;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--messages") a.messages = v;
    else if (k == "--accounts") a.accounts = v;
    else if (k == "--min-kb") a.min_kb = v;
    else if (k == "--max-kb") a.max_kb = v;
    else if (k == "--rounds") a.rounds = static_cast<int>(v);
  }
  return a;
}

using tolvin::bench::Figures;

void print(const std::string& who, const Figures& f) {
  std::printf("%-44s %8.2f s %8llu msgs %9.1f msgs/s %8.2f MB/s\n", who.c_str(), f.seconds,
              static_cast<unsigned long long>(f.messages), f.messages / f.seconds, f.bytes / f.seconds / 1e6);
  std::fflush(stdout);
}

// Every body of INBOX in batches of at most 8 messages and 8 MiB, as the copy cuts them.
Figures bare_fetch(const SourceConfig& config) {
  auto start = Clock::now();
  auto src = ImapSource::connect(config);
  auto status = src.examine("INBOX");
  Figures f;
  for (uint64_t lo = 1; lo < status.uidnext; lo += 1000) {
    auto meta = src.fetch_meta(lo, std::min<uint64_t>(status.uidnext - 1, lo + 999));
    std::vector<std::pair<uint64_t, uint64_t>> pairs;
    for (const auto& m : meta) pairs.emplace_back(*m.uid, m.size.value_or(0));
    for (const auto& batch : throttle::plan_batches(pairs, 8, 8u << 20))
      for (const auto& item : src.fetch_bodies(batch)) {
        f.messages += 1;
        f.bytes += item.body->size();
      }
  }
  src.logout();
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

// A fresh embedded cell with a file object store and one account per source user.
struct Cell {
  TempDir dir{"tolvin-mbench"};
  std::shared_ptr<store::Store> store;
  std::unique_ptr<admin::ProvisionRegistry> registry;
  std::vector<std::string> dests;

  explicit Cell(size_t accounts) {
    store::BlobConfig bc = store::BlobConfig::dev();
    bc.endpoint = "file://" + (dir.path() / "blobs").string();
    store::BlobStore blob = store::BlobStore::connect(bc);
    blob.ensure_bucket();
    store = std::make_shared<store::Store>(fdb::Database::open_embedded((dir.path() / "cell").string()), blob);
    store->with_inline_max(65536);
    registry = std::make_unique<admin::ProvisionRegistry>(fdb::Database::open_embedded((dir.path() / "cell").string()));
    std::string tenant = registry->create_tenant("bench", "plan", "cell").id;
    for (size_t i = 0; i < accounts; ++i)
      dests.push_back(registry->create_account_full(tenant, fmt::format("user{}", i), "bench.example", "", "", {}, 0).address);
  }
};

Figures tolvin_copy(const std::vector<SourceConfig>& sources, size_t concurrency) {
  Cell cell(sources.size());
  ThrottleConfig t;
  t.rate = 0;
  t.account_concurrency = concurrency;
  Migrator m(MigrateOptions{}, cell.store, *cell.registry, std::make_shared<Throttle>(t));
  auto start = Clock::now();
  std::vector<std::future<AccountOutcome>> tasks;
  for (size_t i = 0; i < sources.size(); ++i)
    tasks.push_back(std::async(std::launch::async,
                               [&, i] { return account_task(m, AccountJob{sources[i], cell.dests[i]}, true, false); }));
  Figures f;
  for (auto& t : tasks) {
    AccountOutcome out = t.get();
    if (!out.report.error.empty()) throw std::runtime_error("copy failed: " + out.report.error);
    f.messages += out.report.migrated;
    f.bytes += out.report.bytes;
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse_args(argc, argv);
  if (run_command({"mbsync", "--version"}).status != 0) {
    std::fprintf(stderr, "mbsync is not installed (Debian package isync)\n");
    return 1;
  }
  tolvin::fdb::Network network;
  std::vector<MailUser> users;
  users.push_back({"solo", "solo-password"});
  for (size_t i = 0; i < args.accounts; ++i) users.push_back({fmt::format("multi{}", i), "multi-password"});
  Dovecot server(users);

  std::mt19937 rng(2024);
  std::uniform_int_distribution<size_t> size(args.min_kb * 1024, args.max_kb * 1024);
  auto fill = [&](const MailUser& user, size_t n) {
    std::vector<Message> batch;
    uint64_t bytes = 0;
    for (size_t i = 0; i < n; ++i) {
      batch.push_back({{i % 3 == 0 ? "\\Seen" : "\\Answered"}, "17-Jul-2023 02:44:25 -0700",
                       tolvin::bench::message(size(rng), rng)});
      bytes += batch.back().body.size();
      if (batch.size() == 500) {
        server.append(user, "INBOX", batch);
        batch.clear();
      }
    }
    if (!batch.empty()) server.append(user, "INBOX", batch);
    return bytes;
  };
  auto fill_start = Clock::now();
  uint64_t solo_bytes = fill(users[0], args.messages);
  uint64_t multi_bytes = 0;
  for (size_t i = 1; i < users.size(); ++i) multi_bytes += fill(users[i], args.messages / args.accounts);
  std::printf("source: 1 account of %zu messages (%.1f MB) and %zu accounts of %zu (%.1f MB), %zu-%zu KB each; "
              "filled in %.1f s\n",
              args.messages, solo_bytes / 1e6, args.accounts, args.messages / args.accounts, multi_bytes / 1e6,
              args.min_kb, args.max_kb, std::chrono::duration<double>(Clock::now() - fill_start).count());

  SourceConfig solo = server.config(TlsMode::None, users[0]);
  solo.io_timeout = std::chrono::seconds(300);
  std::vector<SourceConfig> multi;
  for (size_t i = 1; i < users.size(); ++i) {
    multi.push_back(server.config(TlsMode::None, users[i]));
    multi.back().io_timeout = std::chrono::seconds(300);
  }
  bare_fetch(solo);  // warm the server's caches

  for (int round = 1; round <= args.rounds; ++round) {
    Figures fetch = bare_fetch(solo);
    print(fmt::format("round {} bare UID FETCH, 1 account", round), fetch);
    Figures mine = tolvin_copy({solo}, 1);
    print(fmt::format("round {} tolvin copy, 1 account", round), mine);
    TempDir mdir("tolvin-mbsync");
    Figures theirs = tolvin::bench::mbsync_pull(server, users[0], mdir.path() / "solo", "INBOX", false, true);
    print(fmt::format("round {} mbsync FSync yes, 1 account", round), theirs);

    Figures many = tolvin_copy(multi, multi.size());
    print(fmt::format("round {} tolvin copy, {} accounts", round, multi.size()), many);
    auto start = Clock::now();
    std::vector<std::future<Figures>> runs;
    for (size_t i = 1; i < users.size(); ++i)
      runs.push_back(std::async(std::launch::async, [&, i] {
        return tolvin::bench::mbsync_pull(server, users[i], mdir.path() / fmt::format("multi{}", i), "INBOX", false,
                                          true);
      }));
    Figures peers;
    for (auto& r : runs) {
      Figures f = r.get();
      peers.messages += f.messages;
      peers.bytes += f.bytes;
    }
    peers.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print(fmt::format("round {} mbsync FSync yes, {} in parallel", round, multi.size()), peers);

    std::printf("round %d ratios: 1 account %.2f x mbsync, %.2f x bare fetch; %zu accounts %.2f x mbsync\n", round,
                (mine.messages / mine.seconds) / (theirs.messages / theirs.seconds),
                (mine.messages / mine.seconds) / (fetch.messages / fetch.seconds), multi.size(),
                (many.messages / many.seconds) / (peers.messages / peers.seconds));
    std::fflush(stdout);
  }
  return 0;
}
