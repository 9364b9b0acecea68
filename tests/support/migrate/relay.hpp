#pragma once
// A loopback TCP relay in front of a server that keeps every byte the client
// sent, so a test can see what went over the wire. One connection at a time.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <cstdint>
#include <vector>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace tolvin::migrate::testing {

class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t upstream_port) : upstream_port_(upstream_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("relay: pipe failed");
    thread_ = std::thread([this] { run(); });
  }
  ~RecordingRelay() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  RecordingRelay(const RecordingRelay&) = delete;
  RecordingRelay& operator=(const RecordingRelay&) = delete;

  uint16_t port() const { return port_; }
  // Everything the clients sent so far. Bytes are kept before they are passed
  // on, so whatever the server answered is already here.
  std::string sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  // Waits for one of the descriptors; false when the relay is stopping.
  bool wait(pollfd* fds, nfds_t n) {
    for (;;) {
      int r = ::poll(fds, n, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return false;
      return (fds[n - 1].revents & POLLIN) == 0;
    }
  }

  void run() {
    for (;;) {
      pollfd a[2] = {{listen_fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (!wait(a, 2)) return;
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in up{};
      up.sin_family = AF_INET;
      up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      up.sin_port = htons(upstream_port_);
      bool stop = false;
      if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&up), sizeof up) == 0) stop = !pump(client, server);
      ::close(client);
      if (server >= 0) ::close(server);
      if (stop) return;
    }
  }

  // Passes bytes both ways until one side closes; false when stopped.
  bool pump(int client, int server) {
    char buf[16384];
    for (;;) {
      pollfd f[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (!wait(f, 3)) return false;
      for (int i = 0; i < 2; ++i) {
        if ((f[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = ::read(f[i].fd, buf, sizeof buf);
        if (n <= 0) return true;
        if (i == 0) {
          std::lock_guard lk(mu_);
          sent_.append(buf, static_cast<size_t>(n));
        }
        const int to = i == 0 ? server : client;
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
          if (w <= 0) return true;
          off += w;
        }
      }
    }
  }

  uint16_t upstream_port_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string sent_;
};

// A TCP relay on loopback in front of a server that joins every accepted
// connection to a new one to the target. cut() drops every joined pair at
// once (both sides closed), as a network failure would; new connections are
// accepted as before.
class TcpRelay {
 public:
  explicit TcpRelay(uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  // Closes every open pair; returns how many there were.
  size_t cut();
  // As a server that stopped: every open pair is closed, and each connection
  // accepted from then on is closed at once.
  size_t go_down();
  // Connections accepted so far.
  uint64_t accepted() const { return accepted_.load(); }

 private:
  void serve();

  uint16_t target_;
  uint16_t port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_asked_{false};
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> accepted_{0};
  std::mutex mu_;
  size_t last_cut_ = 0;
  std::atomic<bool> cut_done_{false};
  std::thread thread_;
};

}  // namespace tolvin::migrate::testing
