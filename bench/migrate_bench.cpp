// Migration benchmark: what an operator waits for. tolvin's `run` of whole
// accounts (copy, then verification) from a local dovecot into a fresh
// embedded cell (throttle off, file object store), beside the peers measured
// in the same run on the same server and the same messages:
// - mbsync (isync) pulling every folder into Maildir with FSync on, one
//   process per account, so both sides are durable;
// - a bare fetch: one plain `UID FETCH 1:* (BODY.PEEK[])` per folder, one
//   connection per account, bodies read and dropped (the source's limit).
//
//   migrate_bench [--messages N] [--accounts K] [--rounds R] [--max-mb M] [--verify 0|1]
//
// One account of N messages, then K accounts of N messages each at once
// (account concurrency K against K mbsync processes). Each account's
// messages are spread over four folders with a size mix of a mail store:
// median about 4 KB, about 5 % over 64 KiB, a tail to M MB (default 20).
// Rounds alternate the order of the three contenders.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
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
using tolvin::bench::Figures;

namespace {

struct Args {
  size_t messages = 10000;
  size_t accounts = 8;
  int rounds = 3;
  size_t max_mb = 20;
  bool verify = true;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    uint64_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--messages") a.messages = v;
    else if (k == "--accounts") a.accounts = v;
    else if (k == "--rounds") a.rounds = static_cast<int>(v);
    else if (k == "--max-mb") a.max_mb = v;
    else if (k == "--verify") a.verify = v != 0;
    else throw std::runtime_error("unknown option " + k);
  }
  return a;
}

// Folders and the share of an account's messages each holds.
const std::vector<std::pair<std::string, double>> kFolders = {
    {"INBOX", 0.5}, {"Archive", 0.25}, {"Sent", 0.15}, {"Lists", 0.10}};

// Log-normal sizes: median 4 KiB, 5 % over 64 KiB (the 95th percentile is
// 16 times the median: sigma = ln 16 / 1.645), at least 400 bytes, at most
// the cap.
size_t mail_size(std::mt19937& rng, size_t cap) {
  std::lognormal_distribution<double> d(std::log(4096.0), std::log(16.0) / 1.645);
  return std::clamp<size_t>(static_cast<size_t>(d(rng)), 400, cap);
}

struct Shape {
  uint64_t messages = 0, bytes = 0, over_64k = 0, largest = 0;
};

Shape fill(Dovecot& server, const MailUser& user, size_t n, size_t cap, unsigned seed) {
  std::mt19937 rng(seed);
  Shape shape;
  for (const auto& [folder, share] : kFolders) {
    if (folder != "INBOX") server.create_mailbox(user, folder);
    const size_t count = folder == "Lists" ? n - shape.messages : static_cast<size_t>(n * share);
    std::vector<Message> batch;
    for (size_t i = 0; i < count; ++i) {
      const size_t size = mail_size(rng, cap);
      batch.push_back({{i % 3 == 0 ? "\\Seen" : "\\Answered"}, "17-Jul-2023 02:44:25 -0700",
                       tolvin::bench::message(size, rng)});
      shape.messages += 1;
      shape.bytes += size;
      shape.over_64k += size > 65536;
      shape.largest = std::max<uint64_t>(shape.largest, size);
      if (batch.size() == 200) {
        server.append(user, folder, batch);
        batch.clear();
      }
    }
    if (!batch.empty()) server.append(user, folder, batch);
  }
  return shape;
}

void print(const std::string& who, const Figures& f) {
  std::printf("%-46s %8.2f s %8llu msgs %9.1f msgs/s %8.2f MB/s\n", who.c_str(), f.seconds,
              static_cast<unsigned long long>(f.messages), f.messages / f.seconds, f.bytes / f.seconds / 1e6);
  std::fflush(stdout);
}

double rate(const Figures& f) { return f.messages / f.seconds; }

// A plain IMAP connection of the bare fetch: lines and literals, nothing kept.
class Wire {
 public:
  explicit Wire(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("bare fetch: cannot connect");
    line();  // greeting
  }
  ~Wire() { ::close(fd_); }
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Sends a command and reads to its tagged reply; each literal of the
  // replies counts as one message of its size.
  void command(const std::string& text, Figures* bodies = nullptr) {
    const std::string tag = fmt::format("b{}", ++tags_);
    const std::string out = tag + " " + text + "\r\n";
    if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
      throw std::runtime_error("bare fetch: send failed");
    for (;;) {
      std::string l = line();
      while (l.size() > 2 && l.back() == '}') {
        const size_t open = l.rfind('{');
        const uint64_t n = std::strtoull(l.c_str() + open + 1, nullptr, 10);
        skip(n);
        if (bodies) {
          bodies->messages += 1;
          bodies->bytes += n;
        }
        l = line();
      }
      if (l.compare(0, tag.size() + 1, tag + " ") == 0) {
        if (l.compare(tag.size() + 1, 2, "OK") != 0) throw std::runtime_error("bare fetch: " + l);
        return;
      }
    }
  }

 private:
  bool fill() {
    if (at_ < len_) return true;
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n <= 0) throw std::runtime_error("bare fetch: connection closed");
    at_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
  // One line without its CR LF.
  std::string line() {
    std::string l;
    for (;;) {
      fill();
      const char* start = buf_.data() + at_;
      const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - at_));
      if (nl) {
        l.append(start, nl);
        at_ += static_cast<size_t>(nl - start) + 1;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      l.append(start, len_ - at_);
      at_ = len_;
    }
  }
  void skip(uint64_t n) {
    while (n > 0) {
      fill();
      const size_t take = std::min<uint64_t>(n, len_ - at_);
      at_ += take;
      n -= take;
    }
  }

  int fd_ = -1;
  std::vector<char> buf_ = std::vector<char>(1 << 20);
  size_t at_ = 0, len_ = 0;
  uint64_t tags_ = 0;
};

Figures bare_fetch_one(const Dovecot& server, const MailUser& user) {
  Wire w(server.imap_port());
  w.command(fmt::format("LOGIN \"{}\" \"{}\"", user.name, user.password));
  Figures f;
  for (const auto& [folder, share] : kFolders) {
    w.command("EXAMINE \"" + folder + "\"");
    w.command("UID FETCH 1:* (BODY.PEEK[])", &f);
  }
  w.command("LOGOUT");
  return f;
}

// Runs one contender per account, all at once; the figures add up and the
// time is the wall time of the slowest.
Figures in_parallel(size_t n, const std::function<Figures(size_t)>& one) {
  auto start = Clock::now();
  std::vector<std::future<Figures>> runs;
  for (size_t i = 0; i < n; ++i) runs.push_back(std::async(std::launch::async, one, i));
  Figures all;
  for (auto& r : runs) {
    Figures f = r.get();
    all.messages += f.messages;
    all.bytes += f.bytes;
  }
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return all;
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
      dests.push_back(
          registry->create_account_full(tenant, fmt::format("user{}", i), "bench.example", "", "", {}, 0).address);
  }
};

// The run of every account at once, as `tolvin-migrate run` starts them:
// the copy and then, unless turned off, the verification of each account.
Figures tolvin_run(const std::vector<SourceConfig>& sources, bool verify) {
  Cell cell(sources.size());
  ThrottleConfig t;
  t.rate = 0;
  t.account_concurrency = sources.size();
  Migrator m(MigrateOptions{}, cell.store, *cell.registry, std::make_shared<Throttle>(t));
  const fdb::EmbeddedCounts before = fdb::embedded_counts();
  std::vector<double> copy_s(sources.size()), verify_s(sources.size());
  Figures f = in_parallel(sources.size(), [&](size_t i) {
    // account_task's two steps, timed apart.
    const AccountJob job{sources[i], cell.dests[i]};
    const auto t0 = Clock::now();
    AccountOutcome out = m.run_account(job);
    const auto t1 = Clock::now();
    if (verify && out.report.error.empty()) {
      try {
        verify_account(m, job, out.plan.folders, out.report, out.findings);
      } catch (const MigrateError& e) {
        out.report.error = fmt::format("verification failed: {}", e.what());
      }
    }
    copy_s[i] = std::chrono::duration<double>(t1 - t0).count();
    verify_s[i] = std::chrono::duration<double>(Clock::now() - t1).count();
    if (!out.report.error.empty()) throw std::runtime_error("tolvin run failed: " + out.report.error);
    if (verify && out.report.verified != out.report.migrated)
      throw std::runtime_error(fmt::format("tolvin run verified {} of {} messages", out.report.verified,
                                           out.report.migrated));
    Figures one;
    one.messages = out.report.migrated;
    one.bytes = out.report.bytes;
    return one;
  });
  const fdb::EmbeddedCounts after = fdb::embedded_counts();
  std::printf("  phases (slowest account): copy %.2f s, verification %.2f s\n",
              *std::max_element(copy_s.begin(), copy_s.end()), *std::max_element(verify_s.begin(), verify_s.end()));
  std::error_code ec;
  const auto log_bytes = fs::file_size(cell.dir.path() / "cell" / "cell.sqlite-wal", ec);
  const auto db_bytes = fs::file_size(cell.dir.path() / "cell" / "cell.sqlite", ec);
  std::printf("  cell: %.1f MB, its log %.1f MB\n", db_bytes / 1e6, ec ? 0.0 : log_bytes / 1e6);
  std::printf("  engine: %llu commits in %llu batches, %llu log syncs (%.1f commits a sync), %llu checkpoints\n",
              static_cast<unsigned long long>(after.commits - before.commits),
              static_cast<unsigned long long>(after.batches - before.batches),
              static_cast<unsigned long long>(after.syncs - before.syncs),
              static_cast<double>(after.commits - before.commits) /
                  static_cast<double>(std::max<uint64_t>(after.syncs - before.syncs, 1)),
              static_cast<unsigned long long>(after.checkpoints - before.checkpoints));
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  if (run_command({"mbsync", "--version"}).status != 0) {
    std::fprintf(stderr, "mbsync is not installed (Debian package isync)\n");
    return 1;
  }
  tolvin::fdb::Network network;
  std::vector<MailUser> users;
  users.push_back({"solo", "solo-password"});
  for (size_t i = 0; i < args.accounts; ++i) users.push_back({fmt::format("multi{}", i), "multi-password"});
  Dovecot server(users);

  auto fill_start = Clock::now();
  std::vector<std::future<Shape>> fills;
  for (size_t i = 0; i < users.size(); ++i)
    fills.push_back(std::async(std::launch::async, [&, i] {
      return fill(server, users[i], args.messages, args.max_mb << 20, 2024 + static_cast<unsigned>(i));
    }));
  std::vector<Shape> shapes;
  for (auto& f : fills) shapes.push_back(f.get());
  Shape all;
  for (size_t i = 1; i < shapes.size(); ++i) {
    all.messages += shapes[i].messages;
    all.bytes += shapes[i].bytes;
    all.over_64k += shapes[i].over_64k;
    all.largest = std::max(all.largest, shapes[i].largest);
  }
  std::printf("source: 1 account of %llu messages (%.1f MB, %llu over 64 KiB, largest %.1f MB) and %zu accounts "
              "of %zu (%.1f MB, %llu over 64 KiB), in %zu folders; filled in %.1f s; verification %s\n",
              static_cast<unsigned long long>(shapes[0].messages), shapes[0].bytes / 1e6,
              static_cast<unsigned long long>(shapes[0].over_64k), shapes[0].largest / 1e6, args.accounts,
              args.messages, all.bytes / 1e6, static_cast<unsigned long long>(all.over_64k), kFolders.size(),
              std::chrono::duration<double>(Clock::now() - fill_start).count(), args.verify ? "on" : "off");

  auto source_of = [&](size_t i) {
    SourceConfig c = server.config(TlsMode::None, users[i]);
    c.io_timeout = std::chrono::seconds(300);
    return c;
  };
  std::vector<SourceConfig> multi;
  for (size_t i = 1; i < users.size(); ++i) multi.push_back(source_of(i));
  // Warm the server's caches.
  in_parallel(users.size(), [&](size_t i) { return bare_fetch_one(server, users[i]); });

  struct Case {
    std::string name;
    std::vector<size_t> users;  // indexes into users
  };
  std::vector<size_t> many;
  for (size_t i = 1; i < users.size(); ++i) many.push_back(i);
  const std::vector<Case> cases = {{"1 account", {0}}, {fmt::format("{} accounts", args.accounts), many}};
  std::vector<std::vector<double>> vs_mbsync(cases.size()), vs_fetch(cases.size());

  for (int round = 1; round <= args.rounds; ++round) {
    for (size_t c = 0; c < cases.size(); ++c) {
      const Case& k = cases[c];
      Figures mine, theirs, fetch;
      auto run_mine = [&] {
        std::vector<SourceConfig> sources;
        for (size_t u : k.users) sources.push_back(source_of(u));
        mine = tolvin_run(sources, args.verify);
        print(fmt::format("round {} tolvin run, {}", round, k.name), mine);
      };
      auto run_theirs = [&] {
        TempDir mdir("tolvin-mbsync");
        theirs = in_parallel(k.users.size(), [&](size_t i) {
          const MailUser& u = users[k.users[i]];
          return tolvin::bench::mbsync_pull(server, u, mdir.path() / u.name, "*", false, true);
        });
        print(fmt::format("round {} mbsync FSync yes, {}", round, k.name), theirs);
      };
      auto run_fetch = [&] {
        fetch = in_parallel(k.users.size(), [&](size_t i) { return bare_fetch_one(server, users[k.users[i]]); });
        print(fmt::format("round {} bare UID FETCH 1:*, {}", round, k.name), fetch);
      };
      // Interleaved: the order turns from round to round.
      std::vector<std::function<void()>> order = {run_fetch, run_mine, run_theirs};
      std::rotate(order.begin(), order.begin() + (round - 1) % 3, order.end());
      for (auto& step : order) step();
      vs_mbsync[c].push_back(rate(mine) / rate(theirs));
      vs_fetch[c].push_back(rate(mine) / rate(fetch));
      std::printf("round %d ratios, %s: %.2f x mbsync, %.3f x bare fetch\n", round, k.name.c_str(),
                  vs_mbsync[c].back(), vs_fetch[c].back());
      std::fflush(stdout);
    }
  }
  for (size_t c = 0; c < cases.size(); ++c) {
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    std::printf("%s: %.2f-%.2f x mbsync (median %.2f), %.3f-%.3f x bare fetch (median %.3f)\n",
                cases[c].name.c_str(), *std::min_element(vs_mbsync[c].begin(), vs_mbsync[c].end()),
                *std::max_element(vs_mbsync[c].begin(), vs_mbsync[c].end()), median(vs_mbsync[c]),
                *std::min_element(vs_fetch[c].begin(), vs_fetch[c].end()),
                *std::max_element(vs_fetch[c].begin(), vs_fetch[c].end()), median(vs_fetch[c]));
  }
  return 0;
}
