#pragma once
// tolvin-migrate run as a program against the fixture's embedded cell and
// s3rver, through a cluster file of its own.
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "child.hpp"
#include "migration_fixture.hpp"

namespace tolvin::migrate::testing {

inline std::string program() { return std::string(std::getenv("TOLVIN_BIN_DIR")) + "/tolvin-migrate"; }

// A file of the source tree, below TOLVIN_SOURCE_DIR when it is set.
inline std::string source_file(const std::string& rel) {
  const char* src = std::getenv("TOLVIN_SOURCE_DIR");
  std::filesystem::path base =
      src ? std::filesystem::path(src) : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return (base / rel).string();
}

class Program : public MigrationTest {
 protected:
  Program() {
    cluster_file_ = dir_.path() + "/fdb.cluster";
    write_file(cluster_file_, "embedded:" + dir_.path() + "/cell");
  }
  // The program's environment: the fixture's cell and object store.
  test_support::EnvChanges run_env(const test_support::EnvChanges& extra = {}) const {
    const auto& s3 = backing_.server();
    test_support::EnvChanges env = {{"FDB_CLUSTER_FILE", cluster_file_},         {"TOLVIN_S3_ENDPOINT", s3.endpoint()},
                                    {"TOLVIN_S3_REGION", s3.region()},           {"TOLVIN_S3_BUCKET", backing_.bucket()},
                                    {"TOLVIN_S3_ACCESS_KEY", s3.access_key()},   {"TOLVIN_S3_SECRET_KEY", s3.secret_key()},
                                    {"TOLVIN_BLOB_INLINE_MAX", std::to_string(kInline)}, {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  test_support::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                              test_support::EnvChanges extra = {}) const {
    test_support::RunOptions o;
    o.env = run_env(extra);
    o.stdin_data = input;
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_to_end(argv, o);
  }
  // The program run with stop points (TOLVIN_TEST_STOP_AT=points): at each
  // stop, at_stop is called with the process and the number of stops so
  // far, then the process goes on. Standard error goes to a file, read when
  // the process has ended; the input is sent first, line by line. Standard
  // output is read once the process has ended: give --report.
  test_support::RunResult run_stopping(const std::vector<std::string>& args, const std::string& input,
                                       const std::string& points,
                                       const std::function<void(test_support::Child&, int)>& at_stop,
                                       test_support::EnvChanges extra = {}) const {
    const std::string err = dir_.path() + "/stderr-" + std::to_string(++stopping_runs_) + ".txt";
    test_support::ChildOptions o;
    o.stdin_pipe = true;
    o.capture_stdout = true;
    extra["TOLVIN_TEST_STOP_AT"] = points;
    extra["TOLVIN_TEST_ERR"] = err;
    o.env = run_env(extra);
    std::vector<std::string> sh{"-c", "exec \"$0\" \"$@\" 2>\"$TOLVIN_TEST_ERR\"", program()};
    sh.insert(sh.end(), args.begin(), args.end());
    test_support::Child child("/bin/sh", sh, o);
    std::istringstream lines(input);
    for (std::string line; std::getline(lines, line);) child.send(line);
    int stops = 0;
    while (child.wait_stopped()) {
      at_stop(child, ++stops);
      child.resume();
    }
    test_support::RunResult r;
    r.out = child.output();
    r.status = child.wait();
    r.err = read_file(err);
    return r;
  }
  std::vector<std::string> source_args() const {
    return {"--source-host", "127.0.0.1", "--source-port", std::to_string(server().imap_port()), "--no-tls",
            "--allow-plaintext", "--rate", "0"};
  }
  std::string cluster_file_;
  mutable int stopping_runs_ = 0;
};

}  // namespace tolvin::migrate::testing
