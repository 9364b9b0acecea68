#pragma once
// tolvin-migrate run as a program against the fixture's embedded cell and
// s3rver, through a cluster file of its own.
#include <filesystem>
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
  test_support::RunResult run(const std::vector<std::string>& args, const std::string& input = "",
                              test_support::EnvChanges extra = {}) const {
    const auto& s3 = backing_.server();
    test_support::RunOptions o;
    o.env = {{"FDB_CLUSTER_FILE", cluster_file_},         {"TOLVIN_S3_ENDPOINT", s3.endpoint()},
             {"TOLVIN_S3_REGION", s3.region()},           {"TOLVIN_S3_BUCKET", backing_.bucket()},
             {"TOLVIN_S3_ACCESS_KEY", s3.access_key()},   {"TOLVIN_S3_SECRET_KEY", s3.secret_key()},
             {"TOLVIN_BLOB_INLINE_MAX", std::to_string(kInline)}, {"NO_COLOR", "1"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.stdin_data = input;
    std::vector<std::string> argv{program()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run_to_end(argv, o);
  }
  std::vector<std::string> source_args() const {
    return {"--source-host", "127.0.0.1", "--source-port", std::to_string(server().imap_port()), "--no-tls",
            "--allow-plaintext", "--rate", "0"};
  }
  std::string cluster_file_;
};

}  // namespace tolvin::migrate::testing
