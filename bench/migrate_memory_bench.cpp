// Peak memory of `tolvin-migrate run` over accounts that hold large
// messages: each account has two bodies of M MB (default 51) and a few
// small ones in its INBOX on a private dovecot; the program copies and
// verifies 1 account, then K at once (--account-concurrency K), into a fresh
// embedded cell with a file object store. Beside this build's program it
// runs another build's (--before BIN_DIR) on the same source, rounds
// interleaved, and prints each run's peak RSS (the program's ru_maxrss), its
// time, and the peak over the size of one large body.
//
//   migrate_memory_bench --after BIN_DIR [--before BIN_DIR [--before-format 2]] [--accounts K] [--mb M]
//                        [--rounds R] [--verify 0|1]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "migrate_program.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/imap_parser.hpp"

using namespace tolvin;
using namespace tolvin::migrate::testing;
namespace fs = std::filesystem;

namespace {

struct Args {
  std::string after, before;
  int before_format = 0;  // 0: this build's
  int accounts = 8;
  size_t mb = 51;
  int rounds = 2;
  bool verify = true;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--after") a.after = v;
    else if (k == "--before") a.before = v;
    else if (k == "--before-format") a.before_format = std::stoi(v);
    else if (k == "--accounts") a.accounts = std::stoi(v);
    else if (k == "--mb") a.mb = std::stoul(v);
    else if (k == "--rounds") a.rounds = std::stoi(v);
    else if (k == "--verify") a.verify = v != "0";
    else throw std::runtime_error("unknown option " + k);
  }
  if (a.after.empty()) throw std::runtime_error("usage: migrate_memory_bench --after BIN_DIR [--before BIN_DIR] ...");
  return a;
}

// A text body of the size, unique by its seed.
std::string body(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = fmt::format("From: big@legacy.example\r\nSubject: large attachment {}\r\n\r\n", seed);
  s.reserve(size);
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  while (s.size() + 78 < size) {
    for (int i = 0; i < 76; ++i) s += alphabet[rng() % 64];
    s += "\r\n";
  }
  s.resize(size - 2, 'A');
  s += "\r\n";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return bench::launch(argv);
  try {
    const Args a = parse(argc, argv);
    fdb::Network network;
    std::vector<MailUser> users;
    for (int i = 0; i < a.accounts; ++i) users.push_back({fmt::format("big{}", i), fmt::format("pw-big-{}", i)});
    std::fprintf(stderr, "bench: starting a private dovecot; %d accounts of two %zu MB bodies each\n", a.accounts,
                 a.mb);
    Dovecot server(users);
    const size_t big = a.mb * 1000 * 1000;
    for (size_t i = 0; i < users.size(); ++i) {
      std::vector<Message> msgs;
      for (int j = 0; j < 4; ++j)
        msgs.push_back({{"\\Seen"}, migrate::format_internaldate(1700000000 + static_cast<int64_t>(i * 10) + j),
                        body(j == 1 || j == 2 ? big : 4000, static_cast<uint32_t>(i * 10 + static_cast<size_t>(j)))});
      server.append(users[i], "INBOX", msgs);
    }
    TempDir dir{"tolvin-membench"};
    struct Build {
      std::string name, bin;
    };
    std::vector<Build> builds{{"after", a.after}};
    if (!a.before.empty()) builds.push_back({"before", a.before});
    std::vector<int> ks{1};
    if (a.accounts > 1) ks.push_back(a.accounts);
    std::printf("peak RSS of tolvin-migrate run (%s), bodies of %zu MB\n", a.verify ? "copy and verify" : "copy only",
                a.mb);
    std::printf("%-7s %-8s %-6s %12s %10s %16s %8s\n", "round", "build", "accts", "peak MiB", "seconds",
                "peak / body MB", "status");
    for (int round = 1; round <= a.rounds; ++round)
      for (int k : ks)
        for (size_t n = 0; n < builds.size(); ++n) {
          // Rounds alternate which build goes first.
          const Build& b = builds[(n + static_cast<size_t>(round)) % builds.size()];
          const std::vector<MailUser> some(users.begin(), users.begin() + k);
          const int format = b.bin == a.before ? a.before_format : 0;
          const bench::Measured m = bench::run_migrate(b.bin, server, some, dir.path() / "run", a.verify, {}, format);
          const double peak_mib = static_cast<double>(m.peak_kib) / 1024.0;
          std::printf("%-7d %-8s %-6d %12.1f %10.2f %16.2f %8d\n", round, b.name.c_str(), k, peak_mib, m.seconds,
                      static_cast<double>(m.peak_kib) * 1024.0 / static_cast<double>(big), m.status);
          std::fflush(stdout);
        }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench: %s\n", e.what());
    return 1;
  }
}
