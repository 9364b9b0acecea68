/*
 * Forwards TCP between clients and a local server and lets a test break the connections on demand.
 * A single thread runs serve, which polls the listener, a wake pipe and both ends of each pair;
 * the pair list is local to it, so other threads never touch those sockets. The destructor and cut
 * set an atomic flag first and then write a byte to the pipe, which makes poll return at once. cut
 * then waits for cut_done_ and reads the count under mu_.
 */
#include "migrate/relay.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tolvin::migrate::testing {
namespace {

// Returns a connected socket that the caller must close, or -1 with nothing left open.
int dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Without TCP_NODELAY the kernel may hold back small writes to join them, which would delay
  // short protocol lines.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Moves what one side has to the other; false when either side is done.
bool pump(int from, int to) {
  char buf[65536];
  ssize_t n = ::recv(from, buf, sizeof buf, 0);
  // The end of one direction ends the whole pair; a half-close is not passed on.
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t target_port) : target_(target_port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("relay cannot listen");
  port_ = ntohs(a.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("relay cannot make a pipe");
  // Started last, because serve uses the listener and the pipe from its first round.
  thread_ = std::thread([this] { serve(); });
}

TcpRelay::~TcpRelay() {
  stop_ = true;
  (void)!::write(wake_[1], "x", 1);
  // serve must have ended before the descriptors it polls are closed.
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

size_t TcpRelay::cut() {
  std::unique_lock lock(mu_);
  // Cleared before the request is raised; otherwise the loop below could take the previous cut's
  // answer for this one.
  cut_done_ = false;
  cut_asked_ = true;
  (void)!::write(wake_[1], "c", 1);
  // serve takes mu_ to store the count, so waiting with the lock held would block it until the
  // deadline.
  lock.unlock();
  // The serving thread answers within one poll round.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cut_done_.load()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("relay did not cut");
    std::this_thread::yield();
  }
  lock.lock();
  return last_cut_;
}

size_t TcpRelay::go_down() {
  // Set before the cut, so a connection accepted after the pairs are dropped already finds it
  // true.
  down_ = true;
  return cut();
}

void TcpRelay::serve() {
  std::vector<std::pair<int, int>> pairs;
  auto close_pair = [](std::pair<int, int>& p) {
    ::shutdown(p.first, SHUT_RDWR);
    ::shutdown(p.second, SHUT_RDWR);
    ::close(p.first);
    ::close(p.second);
  };
  while (!stop_) {
    // Rebuilt each round: slot 0 is the listener, slot 1 the pipe, and pair i has slots 2 + 2i and
    // 3 + 2i.
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (auto& p : pairs) {
      fds.push_back({p.first, POLLIN, 0});
      fds.push_back({p.second, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
    if (fds[1].revents & POLLIN) {
      char c;
      (void)!::read(wake_[0], &c, 1);
    }
    if (cut_asked_.exchange(false)) {
      std::lock_guard lock(mu_);
      last_cut_ = pairs.size();
      for (auto& p : pairs) close_pair(p);
      pairs.clear();
      cut_done_ = true;
      // The polled descriptors are closed now, so the results in fds must not be used any further.
      continue;
    }
    const size_t polled = pairs.size();  // pairs accepted below were not polled yet
    if (fds[0].revents & POLLIN) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0 && down_) {
        ::close(c);
      } else if (c >= 0) {
        // The target is dialled only once a client is there. If that fails the client is closed
        // and not counted in accepted_.
        int t = dial(target_);
        if (t < 0) {
          ::close(c);
        } else {
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pairs.emplace_back(c, t);
          ++accepted_;
        }
      }
    }
    std::vector<size_t> done;
    // With 2 polled pairs fds has 6 entries; a third pair accepted in this round has no slots 6
    // and 7 and waits for the next one.
    for (size_t i = 0; i < polled; ++i) {
      const pollfd& a = fds[2 + 2 * i];
      const pollfd& b = fds[3 + 2 * i];
      bool ok = true;
      if (a.revents & (POLLIN | POLLHUP | POLLERR)) ok = pump(pairs[i].first, pairs[i].second) && ok;
      if (ok && (b.revents & (POLLIN | POLLHUP | POLLERR))) ok = pump(pairs[i].second, pairs[i].first);
      if (!ok) done.push_back(i);
    }
    // Goes from the highest index down, since erasing pair 1 first would move pair 3 to position
    // 2.
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      close_pair(pairs[*it]);
      pairs.erase(pairs.begin() + static_cast<std::ptrdiff_t>(*it));
    }
  }
  for (auto& p : pairs) close_pair(p);
}

}  // namespace tolvin::migrate::testing
