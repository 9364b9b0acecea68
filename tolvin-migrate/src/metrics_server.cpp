/*
 * Serves the migration counters over a small HTTP endpoint. start_metrics binds in the caller's
 * thread, so a bad address fails at once, then hands the listening socket to a detached thread
 * running serve_on. That thread accepts connections and gives each a detached thread of its own,
 * where serve_connection sends the text built by response. The threads share g_active, which
 * bounds how many connections are served at once.
 */
#include "tolvin/migrate/metrics_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/stop_point.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/metrics.hpp"

namespace tolvin::migrate::metrics {
namespace {

// The accept loop raises this before it starts a thread; serve_connection lowers it as its last
// step. A path that loses a connection in between must lower it too.
std::atomic<int> g_active{0};

}  // namespace

std::optional<ListenAddress> parse_listen_address(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
      port = text;  // a port alone: loopback
    } else {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
    if (host.empty()) host = "127.0.0.1";
  }
  // Empty text ends here with an empty port, which is why text.front() can be read further down.
  if (port.empty() || port.front() == '+') return std::nullopt;
  auto p = core::parse_u64(port);
  if (!p || *p > 65535) return std::nullopt;
  ListenAddress a;
  if (text.front() == '[') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(*p));
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return std::nullopt;
    a.len = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(*p));
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) return std::nullopt;
    a.len = sizeof *in4;
  }
  return a;
}

namespace {

std::string describe(const sockaddr_storage& s) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (s.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&s);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  const auto* in4 = reinterpret_cast<const sockaddr_in*>(&s);
  ::inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, ntohs(in4->sin_port));
}

// Owns fd and one slot of g_active, and gives both back even when sending fails. A peer that sends
// nothing is still answered once the wait runs out.
void serve_connection(int fd) {
  // One read of at most 1024 bytes within 5 s; whatever came is not looked at.
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) > 0) {
    char buf[1024];
    (void)!::recv(fd, buf, sizeof buf, 0);
  }
  const std::string out = response();
  for (size_t off = 0; off < out.size();) {
    // send may take just part of the data, hence the offset. MSG_NOSIGNAL turns a peer that has
    // gone away into an error here instead of a SIGPIPE that could end the process.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  --g_active;
}

void serve_on(int listener) {
  // Asks the socket rather than the options for the address, so that with port 0 the log shows the
  // port really bound.
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    log::info("tolvin_migrate::metrics", "migration metrics exporter listening", {log::field("addr", describe(local))});
  else
    log::warn("tolvin_migrate::metrics", "migration metrics exporter listening",
              {log::field("error", std::strerror(errno))});
  while (true) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, -1) <= 0) continue;
    // The listener is non-blocking: if the connection vanished after poll, this fails and the loop
    // goes on instead of hanging.
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // A cap on connections served at once: the excess is closed unanswered,
    // so no peer can tie up threads and sockets without bound.
    if (++g_active > kMaxConnections) {
      --g_active;
      ::close(c);
      continue;
    }
    // Starting a thread can throw. The socket and the slot then still belong to this loop, and an
    // exception leaving the thread's function would terminate the process.
    try {
      std::thread(serve_connection, c).detach();
    } catch (...) {
      --g_active;
      ::close(c);
    }
  }
}

}  // namespace

std::string response() {
  const std::string body = render();
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      body.size(), body);
}

void start_metrics(const std::optional<ListenAddress>& address) {
  if (!address) return;
  const ListenAddress& a = *address;
  auto fail = [&](int err) {
    throw tolvin::Error("cannot serve metrics on " + describe(a.storage) + " (--metrics-addr): " + std::strerror(err));
  };
  int fd = ::socket(a.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno);
  // As servers do: a port whose last connections linger in TIME-WAIT (a run
  // that was scraped, then run again at once) can be bound again. A port
  // that another socket listens on still cannot.
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&a.storage), a.len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    fail(err);
  }
  std::thread(serve_on, fd).detach();
  core::stop_point("migrate.metrics-listening");
}

}  // namespace tolvin::migrate::metrics
