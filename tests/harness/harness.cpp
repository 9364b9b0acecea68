#include "harness.hpp"

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "cluster.hpp"
#include "faults.hpp"
#include "tools.hpp"

namespace tolvin::test {

std::string program_path(const std::string& name) {
  const char* dir = std::getenv("TOLVIN_BIN_DIR");
  if (!dir) throw std::runtime_error("TOLVIN_BIN_DIR is not set");
  return std::string(dir) + "/" + name;
}

RunResult run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env,
              const std::string& stdin_data, int timeout_secs) {
  std::string path = program.find('/') == std::string::npos ? program_path(program) : program;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  test_support::RunOptions o;
  o.env = env;
  o.stdin_data = stdin_data;  // a pipe even when empty: closed at once
  o.timeout = std::chrono::seconds(timeout_secs);
  return test_support::run_to_end(argv, o);
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

EmbeddedCell::EmbeddedCell() {
  cluster_file_ = dir_ / "fdb.cluster";
  // In the cluster run the programs reach the run's cluster instead, through
  // a copy of its cluster file (the client may rewrite the file it is given).
  if (test_support::cluster_run())
    write_file(cluster_file_, read_file(test_support::PooledCluster::get().cluster_file()));
  else
    write_file(cluster_file_, "embedded:cell\n");
  std::filesystem::create_directories(dir());
}

EnvChanges EmbeddedCell::env() const {
  return {{"FDB_CLUSTER_FILE", cluster_file_},
          {"TOLVIN_DATA_DIR", dir_ / "data"},
          {"TOLVIN_FDB_FAULTS", test_support::run_faults()},
          {"NO_COLOR", "1"}};
}

fdb::Database EmbeddedCell::open() const { return test_support::test_database(dir()); }

}  // namespace tolvin::test

namespace tolvin::test {

EnvChanges frozen_clock(uint64_t unix_secs) {
  constexpr const char* kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  // A preload that is missing is only warned about: the child would run on
  // the real clock.
  test_support::require_file(kFaketime);
  std::time_t t = static_cast<std::time_t>(unix_secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return {{"LD_PRELOAD", kFaketime},
          {"FAKETIME", std::string(buf)},
          {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
          {"TZ", "UTC"},
          // The sanitizer runtime must otherwise come first among the preloads.
          {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0"}};
}

}  // namespace tolvin::test
