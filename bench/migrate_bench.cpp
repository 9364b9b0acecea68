// Migration benchmark: what an operator waits for. `tolvin-migrate run`, the
// program, copies whole accounts from a private dovecot into a fresh cell
// (throttle off, object store in a folder), with and without its
// verification, beside what the same server gives others in the same run:
// - the bare fetch, the yardstick: one plain `UID FETCH 1:* (BODY.PEEK[])`
//   per folder, one connection per account, bodies read and dropped;
// - mbsync (isync) pulling every folder into Maildir with FSync on, one
//   process per account, so both sides are durable (left out, with a
//   notice, when it is not installed).
// With --cluster the verified run goes once more into that FoundationDB
// cluster (cleared for each run) beside the embedded engine; with --before
// another build's program runs beside this one's, and --before-format gives
// its embedded cells the file format that build knows (2 before long values
// had a table of their own; by default this build's).
//
//   migrate_bench --after BIN_DIR [--before BIN_DIR [--before-format 2]] [--cluster FILE] [--messages N]
//                 [--accounts K] [--rounds R] [--max-mb M] [--only TEXT]
//
// --only keeps the contenders whose name holds TEXT (to profile one of them,
// for example under perf record, which follows the programs it starts).
//
// One account of N messages, then K accounts of N messages each at once
// (--account-concurrency K against K mbsync processes). Every account has a
// corpus of its own (bodies are stored by digest: shared bodies would be
// written once), spread over four folders with a size mix of a mail store
// (median about 4 KB, about 5 % over 64 KiB, a tail to M MB, default 20)
// and a distinct INTERNALDATE for every message, spread over ten years.
// Rounds turn the order of the contenders; each row shows the 1-minute load
// average before and after it.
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
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "imap_bench_support.hpp"
#include "migrate_program.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/imap_parser.hpp"

namespace fs = std::filesystem;
using namespace tolvin;
using namespace tolvin::migrate::testing;
using Clock = std::chrono::steady_clock;
using tolvin::bench::Figures;

namespace {

struct Args {
  std::string after, before, cluster, only;
  size_t messages = 2000;
  size_t accounts = 8;
  int rounds = 3;
  size_t max_mb = 20;
  int before_format = 0;  // 0: this build's
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--after") a.after = v;
    else if (k == "--before") a.before = v;
    else if (k == "--cluster") a.cluster = v;
    else if (k == "--only") a.only = v;
    else if (k == "--messages") a.messages = std::stoul(v);
    else if (k == "--accounts") a.accounts = std::stoul(v);
    else if (k == "--rounds") a.rounds = std::stoi(v);
    else if (k == "--max-mb") a.max_mb = std::stoul(v);
    else if (k == "--before-format") a.before_format = std::stoi(v);
    else throw std::runtime_error("unknown option " + k);
  }
  if (a.after.empty()) throw std::runtime_error("usage: migrate_bench --after BIN_DIR [--before BIN_DIR] ...");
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

// An account's corpus: its own bodies (seeded by the account) and dates
// that rise through ten years from a start of its own, no two alike.
Shape fill(Dovecot& server, const MailUser& user, size_t n, size_t cap, unsigned seed) {
  std::mt19937 rng(seed);
  Shape shape;
  const int64_t span = 10LL * 365 * 86400;
  const int64_t step = std::max<int64_t>(span / static_cast<int64_t>(std::max<size_t>(n, 1)), 2);
  int64_t date = 1388534400 + static_cast<int64_t>(seed % 97) * 3600;  // 2014, an hour apart per account
  for (const auto& [folder, share] : kFolders) {
    if (folder != "INBOX") server.create_mailbox(user, folder);
    const size_t count = folder == "Lists" ? n - shape.messages : static_cast<size_t>(n * share);
    std::vector<Message> batch;
    for (size_t i = 0; i < count; ++i) {
      const size_t size = mail_size(rng, cap);
      date += 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(step));
      batch.push_back({{i % 3 == 0 ? "\\Seen" : "\\Answered"}, migrate::format_internaldate(date),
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

double loadavg() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One contender of a case: what it is called and how one run of it goes.
struct Contender {
  std::string name;
  std::function<Figures()> run;
};

// One run's row: its figures (seconds NAN when it failed) and the load
// average around it.
struct Row {
  Figures f;
  double load_before = 0, load_after = 0;
  double rate() const { return std::isnan(f.seconds) ? NAN : f.messages / f.seconds; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return bench::launch(argv);
  try {
    const Args args = parse_args(argc, argv);
    const bool have_mbsync = run_command({"mbsync", "--version"}).status == 0;
    if (!have_mbsync)
      std::fprintf(stderr, "bench: mbsync is not installed (Debian package isync; scripts/install-deps installs "
                           "it); its rows are left out\n");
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
                "of %zu (%.1f MB, %llu over 64 KiB), each its own corpus, in %zu folders, distinct dates; filled in "
                "%.1f s\n",
                static_cast<unsigned long long>(shapes[0].messages), shapes[0].bytes / 1e6,
                static_cast<unsigned long long>(shapes[0].over_64k), shapes[0].largest / 1e6, args.accounts,
                args.messages, all.bytes / 1e6, static_cast<unsigned long long>(all.over_64k), kFolders.size(),
                std::chrono::duration<double>(Clock::now() - fill_start).count());
    // Warm the server's caches.
    in_parallel(users.size(), [&](size_t i) { return bare_fetch_one(server, users[i]); });

    TempDir work{"tolvin-mbench"};
    struct Case {
      std::string name;
      std::vector<MailUser> users;
      Shape shape;
    };
    std::vector<Case> cases = {{"1 account", {users[0]}, shapes[0]},
                               {fmt::format("{} accounts", args.accounts),
                                std::vector<MailUser>(users.begin() + 1, users.end()), all}};
    const std::string kFetch = "bare UID FETCH", kMbsync = "mbsync FSync yes", kVerified = "run, verified",
                      kCluster = "run, verified, cluster";
    std::vector<std::vector<Contender>> contenders(cases.size());
    for (size_t c = 0; c < cases.size(); ++c) {
      const Case& k = cases[c];
      auto& list = contenders[c];
      list.push_back({kFetch, [&] {
                        return in_parallel(k.users.size(),
                                           [&](size_t i) { return bare_fetch_one(server, k.users[i]); });
                      }});
      if (have_mbsync)
        list.push_back({kMbsync, [&] {
                          TempDir mdir("tolvin-mbsync");
                          return in_parallel(k.users.size(), [&](size_t i) {
                            return tolvin::bench::mbsync_pull(server, k.users[i], mdir.path() / k.users[i].name, "*",
                                                              false, true);
                          });
                        }});
      auto program = [&](const std::string& bin, bool verify, const std::string& cluster) {
        const int format = bin == args.before ? args.before_format : 0;
        return [&, bin, verify, cluster, format] {
          const bench::Measured m =
              bench::run_migrate(bin, server, k.users, work.path() / "run", verify, cluster, format);
          fs::remove_all(work.path() / "run");
          Figures f;
          // Counted only when it copied (and verified) every message.
          const bool whole = m.migrated == k.shape.messages && (verify ? m.verdict == "pass" && m.verified == m.migrated
                                                                       : m.verdict == "unverified");
          if (!whole)
            std::fprintf(stderr, "  %s: verdict %s, %llu migrated, %llu verified of %llu\n", bin.c_str(),
                         m.verdict.c_str(), static_cast<unsigned long long>(m.migrated),
                         static_cast<unsigned long long>(m.verified),
                         static_cast<unsigned long long>(k.shape.messages));
          f.seconds = whole ? m.seconds : NAN;
          f.messages = k.shape.messages;
          f.bytes = k.shape.bytes;
          return f;
        };
      };
      std::vector<std::pair<std::string, std::string>> builds = {{"", args.after}};
      if (!args.before.empty()) builds.push_back({" (before)", args.before});
      for (const auto& [tag, bin] : builds) {
        list.push_back({"run, copy only" + tag, program(bin, false, {})});
        list.push_back({kVerified + tag, program(bin, true, {})});
        if (!args.cluster.empty()) list.push_back({kCluster + tag, program(bin, true, args.cluster)});
      }
      if (!args.only.empty())
        std::erase_if(list, [&](const Contender& who) { return who.name.find(args.only) == std::string::npos; });
    }

    std::map<std::pair<size_t, std::string>, std::vector<Row>> rows;
    std::printf("%-5s %-11s %-32s %9s %9s %10s %8s %11s\n", "round", "case", "contender", "seconds", "messages",
                "msgs/s", "MB/s", "load 1 min");
    for (int round = 1; round <= args.rounds; ++round)
      for (size_t c = 0; c < cases.size(); ++c) {
        std::vector<Contender> order = contenders[c];
        if (order.empty()) continue;
        std::rotate(order.begin(), order.begin() + static_cast<long>(static_cast<size_t>(round - 1) % order.size()),
                    order.end());
        for (const Contender& who : order) {
          Row r;
          r.load_before = loadavg();
          r.f = who.run();
          r.load_after = loadavg();
          rows[{c, who.name}].push_back(r);
          std::printf("%-5d %-11s %-32s %9.2f %9llu %10.1f %8.2f %5.1f-%-5.1f\n", round, cases[c].name.c_str(),
                      who.name.c_str(), r.f.seconds, static_cast<unsigned long long>(r.f.messages), r.rate(),
                      r.f.bytes / r.f.seconds / 1e6, r.load_before, r.load_after);
          std::fflush(stdout);
        }
      }

    // Ratios are taken round by round (the contenders of one round ran
    // under the same load), then their median and range.
    std::printf("\nmedians over %d rounds; ratios per round (median, min-max)\n", args.rounds);
    std::printf("%-11s %-32s %10s %10s %22s %22s\n", "case", "contender", "msgs/s", "load", "x bare fetch",
                "x mbsync");
    auto ratios = [&](size_t c, const std::string& a, const std::string& b) {
      std::vector<double> out;
      const auto ia = rows.find({c, a}), ib = rows.find({c, b});
      if (ia == rows.end() || ib == rows.end()) return out;
      for (size_t i = 0; i < ia->second.size() && i < ib->second.size(); ++i) {
        const double r = ia->second[i].rate() / ib->second[i].rate();
        if (!std::isnan(r)) out.push_back(r);
      }
      return out;
    };
    auto range = [](const std::vector<double>& v) {
      if (v.empty()) return std::string("-");
      return fmt::format("{:.3f} ({:.3f}-{:.3f})", median(v), *std::min_element(v.begin(), v.end()),
                         *std::max_element(v.begin(), v.end()));
    };
    for (size_t c = 0; c < cases.size(); ++c)
      for (const Contender& who : contenders[c]) {
        std::vector<double> rates, loads;
        for (const Row& r : rows[{c, who.name}]) {
          if (!std::isnan(r.rate())) rates.push_back(r.rate());
          loads.push_back((r.load_before + r.load_after) / 2);
        }
        std::printf("%-11s %-32s %10.1f %10.1f %22s %22s\n", cases[c].name.c_str(), who.name.c_str(), median(rates),
                    median(loads), range(ratios(c, who.name, kFetch)).c_str(),
                    range(ratios(c, who.name, kMbsync)).c_str());
      }
    for (size_t c = 0; c < cases.size(); ++c) {
      if (!args.cluster.empty())
        std::printf("%s: cluster / embedded engine, verified: %s\n", cases[c].name.c_str(),
                    range(ratios(c, kCluster, kVerified)).c_str());
      if (!args.before.empty())
        std::printf("%s: this build / before, verified: %s; copy only: %s\n", cases[c].name.c_str(),
                    range(ratios(c, kVerified, kVerified + " (before)")).c_str(),
                    range(ratios(c, "run, copy only", "run, copy only (before)")).c_str());
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
