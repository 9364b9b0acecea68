#pragma once
// What the migration benchmarks that run `tolvin-migrate run` as a program
// share: a launcher that forks and runs it and reports its exit status and
// peak RSS, and one run of a build's program over some users of a private
// dovecot into a fresh cell (embedded, or a cluster cleared for it) whose
// object store is a folder.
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
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"
#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/fdb/fdb.hpp"

extern char** environ;

namespace tolvin::bench {

struct Measured {
  int status = -1;
  long peak_kib = 0;
  double seconds = 0;
  // From the run's report (run_migrate): its verdict and counts.
  std::string verdict;
  uint64_t migrated = 0, verified = 0;
};

// The program's peak RSS is read by a launcher, the benchmark started again
// with --launch ERR_PATH PROGRAM ARGS..., that forks and runs it: a process
// made by posix_spawn from the benchmark would count the benchmark's own
// peak (the bodies it made for the source) as its own, since the kernel
// carries the peak of the memory a process had before its exec. A main
// hands its arguments here first when argv[1] is "--launch".
inline int launch(char** argv) {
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
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  std::printf("%d %ld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), usage.ru_maxrss);
  return 0;
}

inline Measured run_program(const std::string& exe, const std::vector<std::string>& args,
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

// Rewrites a fresh embedded cell made by this build into the file format of
// an older build, which refuses a newer one: 2, where every value is inline
// and kv has no column pointing at the table of long values.
inline void to_cell_format(const std::filesystem::path& cell, int format) {
  if (format != 2) throw std::runtime_error(fmt::format("cell format {} is not one the benchmark makes", format));
  sqlite3* db = nullptr;
  const std::string file = (cell / "cell.sqlite").string();
  auto fail = [&](const char* what) {
    std::string why = fmt::format("{} {}: {}", what, file, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    throw std::runtime_error(why);
  };
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) fail("cannot open");
  if (sqlite3_exec(db,
                   "BEGIN IMMEDIATE;"
                   "CREATE TABLE old_kv(key BLOB PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID;"
                   "INSERT INTO old_kv SELECT kv.key, ifnull(large.value, kv.value)"
                   " FROM kv LEFT JOIN large ON large.id = kv.large;"
                   "DROP TABLE kv; DROP TABLE large;"
                   "ALTER TABLE old_kv RENAME TO kv;"
                   "PRAGMA user_version=2;"
                   "COMMIT",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    fail("cannot rewrite");
  sqlite3_close(db);
}

// One run of `bin`/tolvin-migrate run over the users, all at once (account
// concurrency = their number), each into an account of its own name, in a
// fresh cell under root: the embedded engine in root/cell, or, when cluster
// names a cluster file, that cluster with its keyspace cleared first. The
// object store is a folder under root. Accounts are made before the clock
// starts; the time is the program's. A cell_format other than 0 gives the
// embedded cell that format (to_cell_format) for an older build's program.
inline Measured run_migrate(const std::string& bin, const migrate::testing::Dovecot& server,
                            const std::vector<migrate::testing::MailUser>& users, const std::filesystem::path& root,
                            bool verify, const std::string& cluster = {}, int cell_format = 0) {
  namespace fs = std::filesystem;
  fs::remove_all(root);
  fs::create_directories(root / "cell");
  std::string cluster_file = cluster;
  if (cluster_file.empty()) {
    cluster_file = (root / "fdb.cluster").string();
    std::ofstream(cluster_file) << "embedded:" << (root / "cell").string();
  }
  std::string roster;
  {
    fdb::Database db = fdb::Database::open(cluster_file);
    if (!cluster.empty()) fdb::run(db, [](fdb::Transaction& tx) { tx.clear_range("", "\xff"); });
    admin::ProvisionRegistry registry(std::move(db));
    const std::string tenant = registry.create_tenant("bench", "bench", "local").id;
    for (const auto& u : users) {
      registry.create_account_full(tenant, u.name, "bench.example", "", "Bench", {}, 0);
      roster += u.name + "\t" + u.password + "\t" + u.name + "@bench.example\n";
    }
  }
  if (cluster.empty() && cell_format != 0) to_cell_format(root / "cell", cell_format);
  const std::string roster_path = (root / "roster.tsv").string();
  {
    std::ofstream(roster_path) << roster;
    fs::permissions(roster_path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  }
  std::vector<std::string> args = {"run", "--source-host", "127.0.0.1", "--source-port",
                                   std::to_string(server.imap_port()), "--no-tls", "--allow-plaintext", "--rate", "0",
                                   "--account-concurrency", std::to_string(users.size()), "--accounts", roster_path,
                                   "--report", (root / "report.json").string()};
  if (!verify) args.push_back("--no-verify");
  const std::vector<std::string> env = {"FDB_CLUSTER_FILE=" + cluster_file, "TOLVIN_DATA_DIR=" + root.string()};
  Measured m = run_program(bin + "/tolvin-migrate", args, env, (root / "stderr.txt").string());
  try {
    std::ifstream in(root / "report.json");
    const nlohmann::json report = nlohmann::json::parse(in);
    m.verdict = report.value("verdict", "");
    m.migrated = report.value("migrated", uint64_t{0});
    m.verified = report.value("verified", uint64_t{0});
  } catch (const std::exception&) {
    m.verdict.clear();  // no report
  }
  // Without verification the verdict is "unverified", status 1.
  if (m.status != 0 && !(m.status == 1 && !verify && m.verdict == "unverified"))
    std::fprintf(stderr, "  %s ended with status %d; see %s\n", bin.c_str(), m.status, (root / "stderr.txt").c_str());
  return m;
}

}  // namespace tolvin::bench
