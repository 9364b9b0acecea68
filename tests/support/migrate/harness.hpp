#pragma once
// Small pieces the IMAP tests and the benchmark share: temporary folders,
// child processes, environment overrides and a test PKI made with the
// openssl command.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvin::migrate::testing {

// A fresh folder under the system temporary folder, removed with everything
// in it on destruction. Mode 0755 so that dovecot's unprivileged processes
// can reach what is inside.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tolvin-imap");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string output;  // standard output and error together
};
// Runs a program (looked up in PATH) to its end.
RunResult run_command(const std::vector<std::string>& argv);
// The same, failing with the output when the status is not 0.
std::string run_checked(const std::vector<std::string>& argv);

// Sets (or, with nullopt, removes) an environment variable for the life of
// the object, then puts the old value back.
class EnvGuard {
 public:
  EnvGuard(std::string name, std::optional<std::string> value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Trust exactly the anchors of one PEM file for the life of the object:
// SSL_CERT_FILE names it and SSL_CERT_DIR is removed.
class TrustOnly {
 public:
  explicit TrustOnly(const std::filesystem::path& pem) : file_("SSL_CERT_FILE", pem.string()), dir_("SSL_CERT_DIR", std::nullopt) {}

 private:
  EnvGuard file_, dir_;
};

// A loopback TCP port that was free a moment ago.
uint16_t free_port();

// A test CA with a server certificate for localhost and 127.0.0.1, a second
// CA that signed nothing the servers use, and a certificate for another
// name signed by the first CA. Made once per process.
struct TestPki {
  std::filesystem::path ca;           // PEM of the CA that signed the servers
  std::filesystem::path other_ca;     // PEM of an unrelated CA
  std::filesystem::path server_cert;  // localhost, 127.0.0.1
  std::filesystem::path server_key;
  std::filesystem::path other_name_cert;  // "other.example", signed by ca
  std::filesystem::path other_name_key;

  static const TestPki& shared();
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view data);

}  // namespace tolvin::migrate::testing
