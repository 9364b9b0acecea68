#pragma once
// Test support for the object store: a real S3-compatible server (s3rver
// behind a Signature V4 check, tests/node/s3-server.js) on a free loopback
// port, and an independent S3 client (the curl program's own --aws-sigv4).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::store::blobtest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using ScratchDir = ::tolvin::test_support::TempDir;

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
  if (!f) throw std::runtime_error("cannot write " + path);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Letters and digits, fresh for each test server.
inline std::string random_token(size_t n) {
  static constexpr char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::uniform_int_distribution<size_t> pick(0, sizeof chars - 2);
  std::string out;
  for (size_t i = 0; i < n; ++i) out += chars[pick(rd)];
  return out;
}

// The repository's root: $TOLVIN_SOURCE_DIR (set by ctest), else found from this file.
inline fs::path source_dir() {
  if (const char* d = std::getenv("TOLVIN_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

using ProcResult = ::tolvin::test_support::RunResult;
using ::tolvin::test_support::c_strings;

// Runs a program found on PATH to its end, killed after the deadline.
inline ProcResult run_program(const std::vector<std::string>& argv,
                              std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ::tolvin::test_support::RunOptions o;
  o.timeout = timeout;
  return ::tolvin::test_support::run_to_end(argv, o);
}

// Whether something accepts TCP connections on the loopback port.
inline bool port_open(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A loopback port that nothing listens on: bound, then released.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot find a free port");
  close(fd);
  return ntohs(a.sin_port);
}

// A loopback port that accepts connections (the kernel's backlog) and never
// answers: a peer that hangs.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// s3rver on a free loopback port with its own random key pair, stopped (and
// its data removed) when the object goes.
class S3Server {
 public:
  explicit S3Server(std::string region = "us-east-1")
      : S3Server(std::move(region), "AK" + random_token(18), random_token(40)) {}
  // A server that accepts the given key pair (two servers one client signs for).
  S3Server(std::string region, std::string access_key, std::string secret_key)
      : access_key_(std::move(access_key)), secret_key_(std::move(secret_key)), region_(std::move(region)) {
    fs::path root = source_dir();
    fs::path script = root / "tests/node/s3-server.js";
    fs::path modules = root / "tests/node/node_modules";
    if (!fs::exists(modules / "s3rver"))
      throw std::runtime_error(::tolvin::test_support::missing_tool_line(::tolvin::test_support::tool("s3rver")));
    fs::create_directories(data_dir());

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string err_path = dir_ / "server.err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{"node",     script.string(), "--directory", data_dir(), "--region", region_,
                                  "--port",   "0",             "--address",   "127.0.0.1"};
    auto env = ::tolvin::test_support::environment({{"S3_SERVER_ACCESS_KEY", access_key_},
                                                    {"S3_SERVER_SECRET_KEY", secret_key_},
                                                    {"NODE_PATH", modules.string()}});
    auto args = c_strings(argv);
    auto envp = c_strings(env);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      close(stdin_);
      if (rc == ENOENT) throw std::runtime_error(::tolvin::test_support::missing_tool_line(::tolvin::test_support::tool("node")));
      throw std::runtime_error("cannot start node");
    }
    // The server prints its port once it listens; wait for that line with a deadline.
    std::string line;
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[256];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.rfind("listening ", 0) == 0) port_ = std::atoi(line.c_str() + 10);
    if (port_ <= 0 || !port_open(port_)) {
      stop();
      std::string err;
      try {
        err = read_file(err_path);
      } catch (...) {
      }
      throw std::runtime_error("the S3 test server did not start: " + err);
    }
  }

  ~S3Server() { stop(); }
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  // Ends the server and waits for it (a deadline, then SIGKILL).
  void stop() {
    if (pid_ <= 0) return;
    // A pidfd becomes readable when the process ends: wait on it with a deadline.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    bool ended = false;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ended = poll(&p, 1, 10'000) == 1;
      close(pidfd);
    }
    if (!ended) kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  const std::string& region() const { return region_; }
  // A store configuration for one bucket of this server.
  BlobConfig config(const std::string& bucket) const {
    BlobConfig c;
    c.endpoint = endpoint();
    c.region = region_;
    c.bucket = bucket;
    c.access_key = access_key_;
    c.secret_key = secret_key_;
    return c;
  }
  std::string data_dir() const { return dir_ / "data"; }
  const ScratchDir& scratch() const { return dir_; }

 private:
  ScratchDir dir_;
  std::string access_key_;
  std::string secret_key_;
  std::string region_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// An S3 client that shares no code with the one under test: the curl
// program signing with its own --aws-sigv4. The key pair goes through a
// config file, not the command line.
class CurlS3 {
 public:
  CurlS3(std::string endpoint, std::string bucket, std::string region, const std::string& access_key,
         const std::string& secret_key)
      : endpoint_(std::move(endpoint)), bucket_(std::move(bucket)), region_(std::move(region)) {
    config_ = dir_ / "curl.conf";
    write_file(config_, "user = \"" + access_key + ":" + secret_key + "\"\n");
    fs::permissions(config_, fs::perms::owner_read | fs::perms::owner_write);
  }

  struct Answer {
    int http = 0;  // 0 when curl failed below HTTP
    std::string body;
  };

  Answer get(const std::string& key) const {
    std::string out = dir_ / "get.out";
    auto r = call({"-H", "x-amz-content-sha256: " + empty_hash(), "-o", out, url(key)});
    Answer a{r, ""};
    if (fs::exists(out)) {
      a.body = read_file(out);
      fs::remove(out);
    }
    return a;
  }

  // The object names of the bucket in name order (one ListObjectsV2 reply,
  // up to 1,000); nullopt when the server did not answer with a listing.
  std::optional<std::vector<std::string>> list() const {
    std::string out = dir_ / "list.out";
    int http = call({"-H", "x-amz-content-sha256: " + empty_hash(), "-o", out,
                     endpoint_ + "/" + bucket_ + "?list-type=2"});
    if (http != 200 || !fs::exists(out)) return std::nullopt;
    const std::string xml = read_file(out);
    fs::remove(out);
    std::vector<std::string> keys;
    for (size_t at = xml.find("<Key>"); at != std::string::npos; at = xml.find("<Key>", at)) {
      at += 5;
      keys.push_back(xml.substr(at, xml.find("</Key>", at) - at));
    }
    return keys;
  }

  // The body is sent with its own SHA-256 (from sha256sum) as the signed payload hash.
  int put(const std::string& key, const std::string& body) const {
    std::string in = dir_ / "put.in";
    write_file(in, body);
    return call({"-H", "x-amz-content-sha256: " + sha256sum(in), "-o", "/dev/null", "-T", in, url(key)});
  }

  // SHA-256 by the system's sha256sum, not by the code under test.
  static std::string sha256sum_of(const std::string& bytes) {
    ScratchDir d;
    write_file(d / "f", bytes);
    return sha256sum(d / "f");
  }

 private:
  static std::string empty_hash() { return "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"; }

  static std::string sha256sum(const std::string& path) {
    auto r = run_program({"sha256sum", path});
    if (r.status != 0 || r.out.size() < 64) throw std::runtime_error("sha256sum failed");
    return r.out.substr(0, 64);
  }

  std::string url(const std::string& key) const { return endpoint_ + "/" + bucket_ + "/" + key; }

  // The HTTP status of the answer (0 when there was none).
  int call(std::vector<std::string> args) const {
    std::vector<std::string> argv{"curl",        "-s", "-K", config_, "--aws-sigv4", "aws:amz:" + region_ + ":s3",
                                  "--max-time",  "30", "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_program(argv);
    return r.status == 0 ? std::atoi(r.out.c_str()) : 0;
  }

  ScratchDir dir_;
  std::string config_;
  std::string endpoint_;
  std::string bucket_;
  std::string region_;
};

}  // namespace tolvin::store::blobtest

namespace tolvin::store::blobtest {

// An HTTP peer that answers every request with fixed bytes and then closes
// the connection: for answers no real server gives (cut short, malformed).
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Read the request head (the requests sent here carry no body).
      std::string head;
      auto deadline = Clock::now() + std::chrono::seconds(10);
      while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      if (!reply_.empty()) (void)!write(c, reply_.data(), reply_.size());
      shutdown(c, SHUT_RDWR);
      close(c);
    }
  }

  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tolvin::store::blobtest
