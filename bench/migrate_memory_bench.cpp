// Peak memory of `tolvin-migrate run` over accounts that hold large
// messages: each account has two bodies of M MB (default 51) and a few
// small ones in its INBOX on a private dovecot; the program copies and
// verifies 1 account, then K at once (--account-concurrency K), into a fresh
// embedded cell with a file object store. Beside this build's program it
// runs another build's (--before BIN_DIR) on the same source, rounds
// interleaved, and prints each run's peak RSS (the program's ru_maxrss), its
// time, and the peak over the size of one large body.
//
//   migrate_memory_bench --after BIN_DIR [--before BIN_DIR] [--accounts K] [--mb M] [--rounds R] [--verify 0|1]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"
#include "tolvin/migrate/imap_parser.hpp"

extern char** environ;

using namespace tolvin;
using namespace tolvin::migrate::testing;
namespace fs = std::filesystem;

namespace {

struct Args {
  std::string after, before;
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

struct Measured {
  int status = -1;
  long peak_kib = 0;
  double seconds = 0;
};

// The program's peak RSS is read by a launcher, this benchmark started
// again with --launch, that forks and runs it: a process made by posix_spawn
// from this one would count this process's own peak (the bodies it made for
// the source) as its own, since the kernel carries the peak of the memory a
// process had before its exec.
int launch(int argc, char** argv) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int err = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (err < 0 || null < 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execv(argv[3], argv + 3);
    ::_exit(127);
  }
  (void)argc;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::printf("%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss);
  return 0;
}

Measured run_program(const std::string& exe, const std::vector<std::string>& args,
                     const std::vector<std::string>& env_extra, const std::string& err_path) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv{"/proc/self/exe", "--launch", err_path, exe};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), env_extra.begin(), env_extra.end());
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + exe);
  }
  std::string said;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (std::sscanf(said.c_str(), "%d %ld", &m.status, &m.peak_kib) != 2) throw std::runtime_error("launcher said nothing");
  return m;
}

// One run of a build's program over the first k users, in a fresh cell.
Measured run_once(const std::string& bin, const Dovecot& server, const std::vector<MailUser>& users, int k,
                  const fs::path& root, bool verify) {
  fs::remove_all(root);
  fs::create_directories(root / "cell");
  const std::string cluster = (root / "fdb.cluster").string();
  std::ofstream(cluster) << "embedded:" << (root / "cell").string();
  std::string roster;
  {
    ::setenv("FDB_CLUSTER_FILE", cluster.c_str(), 1);
    admin::ProvisionRegistry registry(fdb::Database::open());
    const std::string tenant = registry.create_tenant("bench", "bench", "local").id;
    for (int i = 0; i < k; ++i) {
      const std::string local = fmt::format("big{}", i);
      registry.create_account_full(tenant, local, "bench.example", "", "Bench", {}, 0);
      roster += users[static_cast<size_t>(i)].name + "\t" + users[static_cast<size_t>(i)].password + "\t" + local +
                "@bench.example\n";
    }
  }
  const std::string roster_path = (root / "roster.tsv").string();
  {
    std::ofstream(roster_path) << roster;
    fs::permissions(roster_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  std::vector<std::string> args = {
      "run", "--source-host", "127.0.0.1", "--source-port", std::to_string(server.imap_port()), "--no-tls",
      "--allow-plaintext", "--rate", "0", "--account-concurrency", std::to_string(k), "--accounts", roster_path,
      "--report", (root / "report.json").string()};
  if (!verify) args.push_back("--no-verify");
  const std::vector<std::string> env = {"FDB_CLUSTER_FILE=" + cluster, "TOLVIN_DATA_DIR=" + root.string()};
  Measured m = run_program(bin + "/tolvin-migrate", args, env, (root / "stderr.txt").string());
  if (m.status != 0)
    std::fprintf(stderr, "  %s ended with status %d; see %s\n", bin.c_str(), m.status, (root / "stderr.txt").c_str());
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--launch") return launch(argc, argv);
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
          const Measured m = run_once(b.bin, server, users, k, dir.path() / "run", a.verify);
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
