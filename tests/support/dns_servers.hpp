#pragma once
// DNS servers on loopback ports for tests: unbound with static local zones,
// and a crafted server (crafted_dns.py on python3-dnslib) whose zones each
// answer in one odd way. Both log the queries they get, so that tests can
// count them.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "temp_dir.hpp"

namespace tolvin::test_support::dns {

// A port free for both UDP and TCP on 127.0.0.1.
inline uint16_t free_port() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      close(t);
      continue;
    }
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    const bool ok = bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (ok) return ntohs(a.sin_port);
  }
  throw std::runtime_error("no free loopback port");
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lines of a query log that name a query for the name (or a name under it).
inline size_t count_lines_with(const std::string& log, const std::string& needle) {
  size_t n = 0;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line))
    if (line.find(needle) != std::string::npos) ++n;
  return n;
}

inline std::string source_root() {
  if (const char* d = std::getenv("TOLVIN_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

// unbound serving static zones; local_data are unbound "local-data" records
// ("2.0.0.127.zen.test. A 127.0.0.2"), zones the "local-zone" names served
// as static (every other name under them is NXDOMAIN).
class Unbound {
 public:
  Unbound(const std::vector<std::string>& zones, const std::vector<std::string>& local_data) : port_(free_port()) {
    log_ = dir_ / "unbound.log";
    std::string conf = "server:\n  interface: 127.0.0.1\n  port: " + std::to_string(port_) +
                       "\n  do-daemonize: no\n  use-syslog: no\n  logfile: \"" + log_ +
                       "\"\n  log-queries: yes\n  verbosity: 1\n  username: \"\"\n  chroot: \"\"\n  directory: \"" +
                       dir_.path() + "\"\n  pidfile: \"\"\n  do-ip6: no\n  num-threads: 1\n"
                       "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n";
    for (const auto& z : zones) conf += "  local-zone: \"" + z + "\" static\n";
    for (const auto& d : local_data) conf += "  local-data: '" + d + "'\n";
    conf += "remote-control:\n  control-enable: no\n";
    const std::string path = dir_ / "unbound.conf";
    std::ofstream(path) << conf;
    child_ = std::make_unique<Child>("unbound", std::vector<std::string>{"-d", "-c", path});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (slurp(log_).find("start of service") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("unbound did not start: " + slurp(log_));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Queries unbound logged for the name.
  size_t queries(const std::string& name) const { return count_lines_with(slurp(log_), " " + name + " A IN"); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

// The crafted server: zones servfail.test, refused.test, silent.test,
// listed.test (127.0.0.2), double.test (127.0.0.2, 127.0.0.4), mixed.test
// (127.0.0.2, 10.0.0.1), refusing.test (127.255.255.254), cname.test (a
// CNAME alone), tc.test (TC=1 over UDP, 127.0.0.3 over TCP), wrongid.test
// (127.0.0.2 under a wrong id), nodata.test; anything else NXDOMAIN.
class Crafted {
 public:
  Crafted() : port_(free_port()) {
    log_ = dir_ / "queries.log";
    ChildOptions o;
    o.capture_stdout = true;
    child_ = std::make_unique<Child>(
        "/usr/bin/python3", std::vector<std::string>{source_root() + "/tests/support/crafted_dns.py", std::to_string(port_), log_},
        o);
    std::string line;
    if (!child_->read_line(line) || line != "ready") throw std::runtime_error("the crafted DNS server did not start");
  }
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Queries over the protocol ("udp", "tcp" or "" for both) for the name.
  size_t queries(const std::string& name, const std::string& proto = "") const {
    if (proto.empty()) return count_lines_with(slurp(log_), " " + name);
    return count_lines_with(slurp(log_), proto + " " + name);
  }
  size_t all_queries() const { return count_lines_with(slurp(log_), "."); }

 private:
  TempDir dir_;
  uint16_t port_;
  std::string log_;
  std::unique_ptr<Child> child_;
};

}  // namespace tolvin::test_support::dns
