#pragma once
// A private DNS for programs that use the system resolver: a dnsmasq on a
// loopback address answering the zone purge-check.org from its command line
// (addresses, mail exchangers, no such name), with two subzones forwarded to
// a scripted responder here: "broken." answers SERVFAIL, "slow." holds its
// first answer (no such name) until the test releases it. A program runs in
// a mount namespace of its own whose /etc/resolv.conf names the dnsmasq.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admin/dnsmasq.hpp"
#include "harness.hpp"

namespace tolvin::test {

class DnsPeer {
 public:
  explicit DnsPeer(const std::vector<std::string>& records) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot bind the scripted responder");
    const std::string upstream = "127.0.0.1#" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this] { serve(); });

    log_ = dir_ / "queries.log";
    std::vector<std::string> args = {"--local=/purge-check.org/", "--log-queries", "--log-facility=" + log_,
                                     "--server=/broken.purge-check.org/" + upstream,
                                     "--server=/slow.purge-check.org/" + upstream};
    args.insert(args.end(), records.begin(), records.end());
    // A free loopback address: parallel test processes each take their own.
    for (int i = 0; i < 40 && !server_; ++i) {
      const std::string addr = "127.0.54." + std::to_string(2 + (getpid() + i * 7) % 250);
      auto s = std::make_unique<admin::testing::Dnsmasq>(addr, args);
      if (wait_ready(*s)) server_ = std::move(s);
    }
    if (!server_) throw std::runtime_error("dnsmasq did not start");
    conf_ = dir_ / "resolv.conf";
    write_file(conf_, "nameserver " + server_->address() + "\noptions timeout:2 attempts:1\n");
  }
  ~DnsPeer() {
    release();
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  DnsPeer(const DnsPeer&) = delete;
  DnsPeer& operator=(const DnsPeer&) = delete;

  // argv that runs the program with this resolver as the system's.
  std::vector<std::string> wrap(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"unshare", "-m", "sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                    conf_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  RunResult run(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env) const {
    std::vector<std::string> argv = {program_path(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::RunOptions o;
    o.env = env;
    o.timeout = std::chrono::seconds(120);
    return test_support::run_to_end(wrap(argv), o);
  }
  // `getent ahosts name` under this resolver: the system's own answer.
  bool getent_resolves(const std::string& name) const {
    test_support::RunOptions o;
    o.timeout = std::chrono::seconds(30);
    return test_support::run_to_end(wrap({"getent", "ahosts", name}), o).status == 0;
  }
  // The names dnsmasq was asked about.
  std::string queries() const { return read_file(log_); }

  // The first query of the slow zone has arrived (it waits for release()).
  bool wait_slow_query(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return slow_waiting_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  bool wait_ready(admin::testing::Dnsmasq& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!s.running()) return false;
      std::error_code ec;
      if (std::filesystem::exists(log_, ec) && read_file(log_).find("cleared cache") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Answers every forwarded query: SERVFAIL for the broken zone; for the
  // slow one no such name, the first answer only once released.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      unsigned char buf[1500];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 12) continue;
      const std::string question(reinterpret_cast<char*>(buf) + 12, static_cast<size_t>(n) - 12);
      const bool slow = question.find("\x04slow") != std::string::npos;
      if (slow) {
        std::unique_lock lk(mu_);
        slow_waiting_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_ || stop_; });
      }
      buf[2] |= 0x80;                                   // a response
      buf[3] = static_cast<unsigned char>((buf[3] & 0x70) | 0x80 | (slow ? 3 : 2));  // RA; NXDOMAIN or SERVFAIL
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  TempDir dir_;
  std::string log_, conf_;
  std::unique_ptr<admin::testing::Dnsmasq> server_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool slow_waiting_ = false;
  bool released_ = false;
};

}  // namespace tolvin::test
