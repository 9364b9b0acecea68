#pragma once
// The cluster run: chosen tests run a second time (ctest label "cluster")
// against a real one-process FoundationDB cluster instead of the embedded
// engine. TOLVIN_TEST_CLUSTER names the run's pool folder: each test process
// takes a free cluster of the pool (starting one when none is free), and the
// cluster is cleared at the first database each test opens. Test suites
// named "...OnCluster" run in the cluster run only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "child.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::test_support {

// The pool folder of the cluster run, when this test is part of it.
inline std::optional<std::string> cluster_pool() {
  const char* v = std::getenv("TOLVIN_TEST_CLUSTER");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}
inline bool cluster_run() { return cluster_pool().has_value(); }

// A free TCP port on loopback, as the kernel hands one out.
inline int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot pick a free port");
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Runs tests/support/fdb-server; the last line it printed, or a
// runtime_error with what it said on standard error.
inline std::string fdb_server(const std::vector<std::string>& args) {
  const char* src = std::getenv("TOLVIN_SOURCE_DIR");
  if (src == nullptr || *src == '\0') throw std::runtime_error("TOLVIN_SOURCE_DIR is not set");
  std::vector<std::string> argv{std::string(src) + "/tests/support/fdb-server"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.timeout = std::chrono::seconds(120);
  RunResult r = run_to_end(argv, o);
  auto trimmed = [](std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  };
  if (r.status != 0) {
    std::string err = trimmed(r.err);
    throw std::runtime_error(err.empty() ? "fdb-server " + args.at(0) + " failed" : err);
  }
  std::string out = trimmed(r.out);
  return out.substr(out.rfind('\n') + 1);
}

// One fdbserver process with its own data folder, stopped with the object
// and in any case when this process ends.
class LocalCluster {
 public:
  // A new cluster in dir (created when missing) on a free port, with the
  // storage engine given ("memory" or "ssd").
  explicit LocalCluster(std::string dir, const std::string& engine = "memory") : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    for (int attempt = 1;; ++attempt) {
      try {
        cluster_file_ = fdb_server({"start", dir_, std::to_string(free_port()), engine, std::to_string(getpid())});
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 3) throw;  // a port taken meanwhile gets another chance
      }
    }
  }
  ~LocalCluster() {
    try {
      fdb_server({"stop", dir_});
    } catch (...) {
    }
  }
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  const std::string& cluster_file() const { return cluster_file_; }
  // The server dies at once, as in a crash; restart() brings it back on its
  // data and returns once the database is available again.
  void kill() { fdb_server({"kill", dir_}); }
  void restart() { fdb_server({"restart", dir_, std::to_string(getpid())}); }

 private:
  std::string dir_;
  std::string cluster_file_;
};

namespace detail {
// The client network of a test process that talks to a cluster. It is stopped
// when the tests are over, before the process exits: the client library's own
// static objects must outlive its network thread.
class ClientNetworkEnvironment : public ::testing::Environment {
 public:
  static std::unique_ptr<fdb::Network>& network() {
    static std::unique_ptr<fdb::Network> n;
    return n;
  }
  void TearDown() override { network().reset(); }
};
inline ::testing::Environment* const client_network_environment =
    ::testing::AddGlobalTestEnvironment(new ClientNetworkEnvironment);
}  // namespace detail

// Starts the client network once per test process.
inline void ensure_client_network() {
  auto& n = detail::ClientNetworkEnvironment::network();
  if (!n) n = std::make_unique<fdb::Network>();
  if (!fdb::Network::client_available())
    throw std::runtime_error("the FoundationDB client library (libfdb_c.so) is not on LD_LIBRARY_PATH");
}

// Clears the normal keyspace of a cluster.
inline void clear_cluster(fdb::Database& db) {
  fdb::run(db, [](fdb::Transaction& tx) { tx.clear_range("", "\xff"); });
}

// This process's cluster of the pool: a free slot is locked for the life of
// the process (the lock goes with it), and a slot without a live server gets
// a new one, which outlives the process for the next test.
class PooledCluster {
 public:
  static PooledCluster& get() {
    static PooledCluster pool;
    return pool;
  }

  const std::string& cluster_file() const { return cluster_file_; }

  // The server dies at once, as in a crash (the slot is this process's);
  // restart() brings it back on its data once the database is available.
  void kill_server() { fdb_server({"kill", dir_}); }
  void restart_server() { fdb_server({"restart", dir_, "0"}); }

  // The cluster, cleared when the running test has not cleared it yet.
  fdb::Database database() {
    ensure_client_network();
    fdb::Database db = fdb::Database::open(cluster_file_);
    const ::testing::TestInfo* now = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!cleared_ || now != cleared_for_) {
      clear_cluster(db);
      cleared_ = true;
      cleared_for_ = now;
    }
    return db;
  }

 private:
  PooledCluster() {
    const std::string pool = *cluster_pool();
    if (std::filesystem::exists(pool + "/unavailable")) throw std::runtime_error(first_line(pool + "/unavailable"));
    std::filesystem::create_directories(pool);
    for (int slot = 0;; ++slot) {
      const std::string dir = pool + "/" + std::to_string(slot);
      std::filesystem::create_directories(dir);
      int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot open " + dir + "/lock");
      if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        dir_ = dir;
        break;  // the descriptor stays open: the slot is this process's
      }
      close(fd);
    }
    if (!alive()) {
      std::filesystem::remove_all(dir_ + "/data");
      std::filesystem::remove_all(dir_ + "/log");
      fdb_server({"start", dir_, std::to_string(free_port()), "memory", "0"});
    }
    // Touched at every lease: a pool left idle stops by itself.
    std::ofstream(dir_ + "/keep", std::ios::app).flush();
    std::filesystem::last_write_time(dir_ + "/keep", std::filesystem::file_time_type::clock::now());
    cluster_file_ = dir_ + "/fdb.cluster";
  }

  bool alive() const {
    std::ifstream pid_file(dir_ + "/fdbserver.pid");
    long pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 && std::filesystem::exists(dir_ + "/keep");
  }

  static std::string first_line(const std::string& path) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
  }

  std::string dir_;
  std::string cluster_file_;
  bool cleared_ = false;
  const ::testing::TestInfo* cleared_for_ = nullptr;
};

namespace detail {
// Without an installable FoundationDB the run's set-up leaves a note, and
// every test of the run is skipped with it (never counted as passing).
class ClusterRunEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string note = *cluster_pool() + "/unavailable";
    if (std::filesystem::exists(note)) {
      std::ifstream f(note);
      std::string line;
      std::getline(f, line);
      GTEST_SKIP() << line;
    }
  }
};
inline ::testing::Environment* const cluster_run_environment =
    cluster_run() ? ::testing::AddGlobalTestEnvironment(new ClusterRunEnvironment) : nullptr;
}  // namespace detail

// The database a test opens as its temporary cell: the embedded engine in
// dir, or, in the cluster run, this process's cluster of the pool.
inline fdb::Database test_database(const std::string& dir) {
  if (cluster_run()) return PooledCluster::get().database();
  return fdb::Database::open_embedded(dir);
}

}  // namespace tolvin::test_support
