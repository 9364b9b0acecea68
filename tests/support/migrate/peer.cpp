/*
 * Plays the server half of an IMAP conversation under a test's control. ScriptedPeer listens in
 * its constructor, then a thread accepts connections one at a time and hands each to the script as
 * a PeerConn. PeerConn reads through raw_read, which hides whether TLS is on, and line cuts those
 * bytes into lines and logs them. Anything unexpected throws through the script into the thread,
 * which stores the text. The test reads that text and the collected lines once finish has joined
 * the thread.
 */
#include "migrate/peer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace tolvin::migrate::testing {

namespace {

struct PeerFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shows CR and LF as visible escapes so that a failure message quoting the client stays on one
// line.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

PeerConn::PeerConn(int fd, std::chrono::milliseconds patience) : fd_(fd), patience_(patience) {
  // Splits the milliseconds into seconds and microseconds: 2500 gives 2 and 500000. The limit
  // holds for each socket call, also those OpenSSL makes. A patience of zero would switch the
  // timeouts off.
  timeval tv{static_cast<time_t>(patience.count() / 1000), static_cast<suseconds_t>(patience.count() % 1000 * 1000)};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

PeerConn::~PeerConn() {
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it and fd_ needs
  // its own close. The checks make this work after close(), which resets ssl_ and fd_.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

void PeerConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n;
    if (ssl_) {
      size_t written = 0;
      n = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1 ? static_cast<ssize_t>(written) : -1;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
      // SSL_write_ex has no such flag, which is why ScriptedPeer blocks the signal in its thread.
      n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) throw PeerFailure("peer: write failed (client gone?)");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

size_t PeerConn::raw_read(char* buf, size_t n) {
  if (ssl_) {
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int err = SSL_get_error(ssl_, 0);
    // A closing alert, a socket error and a protocol error all count as the end of the connection.
    // A read that timed out shows up as a different code and throws.
    if (err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL) return 0;
    throw PeerFailure("peer: TLS read failed");
  }
  while (true) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // A timeout throws rather than returning 0, so a silent client is not mistaken for one that
    // closed.
    if (errno == EAGAIN || errno == EWOULDBLOCK) throw PeerFailure("peer: the client sent nothing in time");
    return 0;  // a reset ends the connection like a close
  }
}

std::optional<std::string> PeerConn::line() {
  while (true) {
    // Bytes after the LF stay in buf_ for the next call. If one read brings "a NOOP\r\nb
    // NOOP\r\n", this call returns "a NOOP" and the next returns "b NOOP" without reading.
    size_t lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string l = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      std::lock_guard lock(mu_);
      received_.push_back(l);
      return l;
    }
    char chunk[65536];
    size_t n = raw_read(chunk, sizeof chunk);
    if (n == 0) {
      // An unfinished last line is logged for the test to see, although the caller gets nullopt.
      if (!buf_.empty()) {
        std::lock_guard lock(mu_);
        received_.push_back(buf_);
      }
      return std::nullopt;
    }
    buf_.append(chunk, n);
  }
}

std::string PeerConn::expect(std::string_view prefix) {
  auto l = line();
  if (!l) throw PeerFailure("peer: client closed while we expected " + std::string(prefix));
  size_t sp = l->find(' ');
  // The comparison starts after the first space and is case-sensitive: "a1 LOGIN u p" with prefix
  // "LOGIN " returns "a1". A line without a space fails.
  if (sp == std::string::npos || l->compare(sp + 1, prefix.size(), prefix) != 0)
    throw PeerFailure("peer: expected " + std::string(prefix) + ", got " + printable(*l));
  return l->substr(0, sp);
}

void PeerConn::expect_closed() {
  auto l = line();
  if (l) throw PeerFailure("peer: expected the client to close, got " + printable(*l));
}

void PeerConn::drain_until_closed() {
  char chunk[4096];
  // Reads past line(), so what is dropped here does not show up in received(). A client that stays
  // open but silent makes raw_read throw.
  while (raw_read(chunk, sizeof chunk) > 0) {
  }
}

// Call at most once per connection. Once ssl_ is set, send and raw_read go through TLS, so any
// plaintext reply must be sent before. Both pointers are stored in members at once, so the
// destructor frees them if a step here throws.
void PeerConn::start_tls(const std::string& cert, const std::string& key) {
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw PeerFailure("peer: cannot load the certificate");
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  if (SSL_accept(ssl_) != 1) {
    // The error queue belongs to the thread; an entry left in it could distort a later
    // SSL_get_error.
    ERR_clear_error();
    throw PeerFailure("peer: TLS handshake failed");
  }
}

// The order is strict: a client that logs in without first asking for CAPABILITY fails the script.
// The space in "LOGIN " demands arguments after the command.
void PeerConn::serve_login(std::string_view capabilities, std::string_view greeting) {
  send(greeting);
  std::string tag = expect("CAPABILITY");
  send("* CAPABILITY " + std::string(capabilities) + "\r\n");
  ok(tag);
  tag = expect("LOGIN ");
  ok(tag, "logged in");
  tag = expect("CAPABILITY");
  send("* CAPABILITY " + std::string(capabilities) + "\r\n");
  ok(tag);
}

void PeerConn::ok(const std::string& tag, std::string_view text) { send(tag + " OK " + std::string(text) + "\r\n"); }

void PeerConn::pause(std::chrono::milliseconds d) {
  // With no descriptors to watch, poll is just a sleep in milliseconds.
  pollfd none{-1, 0, 0};
  ::poll(&none, 0, static_cast<int>(d.count()));
}

void PeerConn::close() {
  if (ssl_) {
    // No SSL_shutdown comes first, so a TLS client sees the connection end without a closing
    // alert.
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

std::vector<std::string> PeerConn::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

// Wraps the script so that it ignores the index, and serves one connection.
ScriptedPeer::ScriptedPeer(Script script, std::chrono::milliseconds patience)
    : ScriptedPeer([script = std::move(script)](PeerConn& conn, size_t) { script(conn); }, 1, patience) {}

ScriptedPeer::ScriptedPeer(Each script, size_t connections, std::chrono::milliseconds patience) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zero port makes the kernel choose one. Listening starts before the thread does, so a
  // client may connect as soon as the constructor returns and waits in the backlog until accepted.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
    throw std::runtime_error("peer: cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  thread_ = std::thread([this, script = std::move(script), patience, connections] {
    // A client that is gone must not kill the test process through a
    // write of OpenSSL's socket layer.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    // Changes only this thread's mask; the rest of the test process keeps its own signal handling.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    try {
      for (size_t index = 0; index < connections; ++index) {
        pollfd p{listener_, POLLIN, 0};
        // Each connection gets the full patience to arrive, so finish() cannot wait forever for a
        // client that never comes.
        if (::poll(&p, 1, static_cast<int>(patience.count())) <= 0) throw PeerFailure("peer: no client connected");
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) throw PeerFailure("peer: accept failed");
        PeerConn conn(fd, patience);
        try {
          script(conn, index);
        } catch (...) {
          // The lines must be copied before unwinding destroys conn. The rethrow then reaches the
          // outer handler, which ends the loop, so later connections are not served.
          auto lines = conn.received();
          received_.insert(received_.end(), lines.begin(), lines.end());
          throw;
        }
        auto lines = conn.received();
        received_.insert(received_.end(), lines.begin(), lines.end());
      }
    } catch (const std::exception& e) {
      // failure_ and received_ are written without a lock; joining the thread is what makes them
      // readable for the test.
      failure_ = e.what();
    }
  });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread polls listener_, so it must be joined before the descriptor is closed.
  finish();
  if (listener_ >= 0) ::close(listener_);
}

std::string ScriptedPeer::finish() {
  // Makes repeated calls harmless: the destructor calls this again after a test already has.
  if (!finished_) {
    if (thread_.joinable()) thread_.join();
    finished_ = true;
  }
  return failure_;
}

std::vector<std::string> ScriptedPeer::received() const { return received_; }

SourceConfig ScriptedPeer::config(std::chrono::milliseconds io_timeout) const {
  SourceConfig c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.tls = TlsMode::None;
  c.user = "peeruser";
  c.password = "peer-password";
  c.io_timeout = io_timeout;
  return c;
}

}  // namespace tolvin::migrate::testing
