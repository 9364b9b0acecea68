#pragma once
// A loopback TCP relay in front of the S3 test server that lets a test act at
// the moment a request of a given method passes: run something just before a
// DELETE reaches the server, or refuse a method by closing the connection.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvin::store::blobtest {

class S3Relay {
 public:
  explicit S3Relay(int upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listen_fd_, 16) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    if (pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~S3Relay() {
    stopping_ = true;
    (void)!write(stop_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lk(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    close(listen_fd_);
    close(stop_[0]);
    close(stop_[1]);
  }
  S3Relay(const S3Relay&) = delete;
  S3Relay& operator=(const S3Relay&) = delete;

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Runs once, on the relay's thread, just before the first request of this
  // method ("DELETE ") is passed on.
  void before_first(std::string method, std::function<void()> action) {
    std::lock_guard lk(mu_);
    hook_method_ = std::move(method);
    hook_ = std::move(action);
  }
  // From now on, requests of this method ("PUT ") get their connection closed.
  void refuse(std::string method) {
    std::lock_guard lk(mu_);
    refused_.push_back(std::move(method));
  }
  // Requests seen, by method, in arrival order.
  std::vector<std::string> methods() const {
    std::lock_guard lk(mu_);
    return methods_;
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lk(mu_);
      workers_.emplace_back([this, client] { relay(client); });
    }
  }

  // The method of a chunk that starts a request, or "".
  static std::string method_of(std::string_view chunk) {
    for (std::string_view m : {"GET ", "PUT ", "DELETE ", "HEAD ", "POST "})
      if (chunk.substr(0, m.size()) == m) return std::string(m);
    return {};
  }

  void relay(int client) {
    int up = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (up < 0 || connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (up >= 0) close(up);
      close(client);
      return;
    }
    char buf[65536];
    bool open = true;
    while (open && !stopping_) {
      pollfd fds[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[2].revents != 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (fds[i].revents == 0) continue;
        const int from = i == 0 ? client : up;
        const int to = i == 0 ? up : client;
        ssize_t n = read(from, buf, sizeof buf);
        if (n <= 0) {
          open = false;
          break;
        }
        if (from == client && !pass_request(std::string_view(buf, static_cast<size_t>(n)))) {
          open = false;
          break;
        }
        if (!send_all(to, buf, static_cast<size_t>(n))) open = false;
      }
    }
    close(up);
    close(client);
  }

  // False when the request is to be refused.
  bool pass_request(std::string_view chunk) {
    const std::string method = method_of(chunk);
    if (method.empty()) return true;
    std::function<void()> action;
    {
      std::lock_guard lk(mu_);
      methods_.push_back(method);
      for (const auto& r : refused_)
        if (r == method) return false;
      if (hook_ && method == hook_method_) action = std::exchange(hook_, nullptr);
    }
    if (action) action();
    return true;
  }

  static bool send_all(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::string hook_method_;
  std::function<void()> hook_;
  std::vector<std::string> refused_;
  std::vector<std::string> methods_;
};

}  // namespace tolvin::store::blobtest
