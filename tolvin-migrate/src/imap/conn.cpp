#include "conn.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tolvin/migrate/error.hpp"

namespace tolvin::migrate::imap {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Waits until fd is ready for events; false when the deadline passed first.
bool wait_fd(int fd, short events, Deadline deadline) {
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) {
      // One last look without waiting, so a ready descriptor is never missed.
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, 0);
      return r > 0;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) throw IoFailure{errno_text(errno)};
  }
}

size_t sock_read(int fd, char* buf, size_t n, Deadline deadline) {
  while (true) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw IoFailure{errno_text(errno)};
    if (!wait_fd(fd, POLLIN, deadline)) throw IoTimeout{};
  }
}

void sock_write_all(int fd, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r == 0) throw IoFailure{"the stream accepted no bytes"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw IoFailure{errno_text(errno)};
    if (!wait_fd(fd, POLLOUT, deadline)) throw IoTimeout{};
  }
}

// The OpenSSL error queue (first entry) and the certificate check, as text.
std::string ssl_reason(SSL* ssl) {
  std::string reason;
  unsigned long first = ERR_get_error();
  if (first != 0) {
    const char* r = ERR_reason_error_string(first);
    reason = r ? r : fmt::format("error {:#x}", first);
  }
  ERR_clear_error();
  if (ssl) {
    long vr = SSL_get_verify_result(ssl);
    if (vr != X509_V_OK) {
      std::string v = X509_verify_cert_error_string(vr);
      reason = reason.empty() ? v : reason + ": " + v;
    }
  }
  return reason.empty() ? "unknown TLS error" : reason;
}

class TlsStream final : public Stream {
 public:
  TlsStream(Socket sock, SSL_CTX* ctx) : sock_(std::move(sock)), ctx_(ctx) {}
  ~TlsStream() override {
    if (ssl_) SSL_free(ssl_);  // frees both BIOs
    if (ctx_) SSL_CTX_free(ctx_);
  }

  // Creates the session; the BIOs are memory buffers that this class moves
  // to and from the socket itself.
  bool init() {
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    if (!rbio_ || !wbio_) {
      if (rbio_) BIO_free(rbio_);
      if (wbio_) BIO_free(wbio_);
      rbio_ = wbio_ = nullptr;
      return false;
    }
    SSL_set_bio(ssl_, rbio_, wbio_);
    return true;
  }
  SSL* ssl() { return ssl_; }

  void handshake(Deadline deadline) {
    while (true) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
      // Whatever the session produced (alerts included) goes out first.
      if (err == SSL_ERROR_NONE || err == SSL_ERROR_WANT_READ) {
        flush(deadline);
      } else {
        std::string reason = ssl_reason(ssl_);
        try {
          flush(deadline);
        } catch (...) {
        }
        throw IoFailure{reason};
      }
      if (err == SSL_ERROR_NONE) return;
      if (!fill(deadline)) throw IoFailure{"the server closed the connection"};
    }
  }

  size_t read_some(char* buf, size_t n, Deadline deadline) override {
    while (true) {
      ERR_clear_error();
      size_t got = 0;
      int r = SSL_read_ex(ssl_, buf, n, &got);
      if (r == 1) return got;
      int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err != SSL_ERROR_WANT_READ) throw IoFailure{ssl_reason(ssl_)};
      flush(deadline);
      // A TCP end without close_notify also ends the stream: IMAP's own
      // framing (tagged lines, literal sizes) shows a truncated response.
      if (!fill(deadline)) return 0;
    }
  }

  void write_all(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      ERR_clear_error();
      size_t written = 0;
      int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
      if (r != 1) throw IoFailure{ssl_reason(ssl_)};
      data.remove_prefix(written);
      flush(deadline);
    }
  }

  bool is_tls() const override { return true; }

 private:
  void flush(Deadline deadline) {
    char chunk[16384];
    while (BIO_ctrl_pending(wbio_) > 0) {
      int n = BIO_read(wbio_, chunk, sizeof chunk);
      if (n <= 0) break;
      sock_write_all(sock_.fd(), std::string_view(chunk, static_cast<size_t>(n)), deadline);
    }
  }

  // Moves what the socket has into the session; false at end of stream.
  bool fill(Deadline deadline) {
    if (inbuf_.empty()) inbuf_.resize(65536);
    size_t n = sock_read(sock_.fd(), inbuf_.data(), inbuf_.size(), deadline);
    if (n == 0) return false;
    BIO_write(rbio_, inbuf_.data(), static_cast<int>(n));
    return true;
  }

  Socket sock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::vector<char> inbuf_;
};

size_t load_pem_file(X509_STORE* store, const std::string& path) {
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return 0;
  }
  size_t added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return added;
}

size_t load_pem_dir(X509_STORE* store, const std::string& dir) {
  size_t added = 0;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    added += load_pem_file(store, path);
  }
  ::closedir(d);
  return added;
}

struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  ~Resolution() {
    if (result) freeaddrinfo(result);
  }
};

}  // namespace

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

size_t PlainStream::read_some(char* buf, size_t n, Deadline deadline) {
  return sock_read(sock_.fd(), buf, n, deadline);
}

void PlainStream::write_all(std::string_view data, Deadline deadline) {
  sock_write_all(sock_.fd(), data, deadline);
}

Socket tcp_connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  const Deadline deadline = deadline_after(timeout);
  const std::string address = fmt::format("{}:{}", host, port);
  const std::string service = std::to_string(port);

  // The resolver cannot be given a deadline, so it runs on a thread of its
  // own that is left behind if it outlasts the attempt.
  auto res = std::make_shared<Resolution>();
  std::thread([res, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* out = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &out);
    std::lock_guard lock(res->mu);
    res->rc = rc;
    res->result = rc == 0 ? out : nullptr;
    res->done = true;
    res->cv.notify_all();
  }).detach();
  {
    std::unique_lock lock(res->mu);
    if (!res->cv.wait_until(lock, deadline, [&] { return res->done; }))
      throw MigrateError::source(fmt::format("connect to {} timed out", address));
    if (res->rc != 0) {
      const char* why = res->rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(res->rc);
      throw MigrateError::source(fmt::format("connect to {}: {}", address, why));
    }
  }

  std::string last_error = "no address found";
  for (addrinfo* ai = res->result; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = errno_text(errno);
      continue;
    }
    Socket sock(fd);
    int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno != EINPROGRESS) {
      last_error = errno_text(errno);
      continue;
    }
    if (r != 0) {
      bool ready;
      try {
        ready = wait_fd(fd, POLLOUT, deadline);
      } catch (const IoFailure& f) {
        last_error = f.reason;
        continue;
      }
      if (!ready) throw MigrateError::source(fmt::format("connect to {} timed out", address));
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        last_error = errno_text(soerr);
        continue;
      }
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // failure is harmless
    return sock;
  }
  throw MigrateError::source(fmt::format("connect to {}: {}", address, last_error));
}

TlsName tls_name_kind(std::string_view host) {
  std::string h(host);
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, h.c_str(), &a6) == 1) return TlsName::Ip;
  std::string_view name = host;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return TlsName::Invalid;
  // A last label of digits only is an address shorthand ("127.1"), never a
  // name a certificate is issued for.
  std::string_view last = name.substr(name.rfind('.') == std::string_view::npos ? 0 : name.rfind('.') + 1);
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return TlsName::Invalid;
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return TlsName::Invalid;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return TlsName::Invalid;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return TlsName::Dns;
}

size_t load_trust_anchors(X509_STORE* store) {
  size_t added = 0;
  const char* file_env = std::getenv(X509_get_default_cert_file_env());
  added += load_pem_file(store, file_env ? file_env : X509_get_default_cert_file());
  const char* dir_env = std::getenv(X509_get_default_cert_dir_env());
  // The default directory holds the same anchors as the default file on the
  // usual systems; it is only read when the file gave none.
  if (dir_env || added == 0) {
    std::string dirs = dir_env ? dir_env : X509_get_default_cert_dir();
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t colon = dirs.find(':', start);
      std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) added += load_pem_dir(store, dir);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return added;
}

namespace {

// Parsing a few hundred anchors costs more than a handshake, so the store is
// built once per process for each (SSL_CERT_FILE, SSL_CERT_DIR) setting and
// shared by every connection. A reference for the caller, or nullptr when no
// anchor could be read.
X509_STORE* shared_anchor_store() {
  static std::mutex mu;
  // Never destroyed: connections may still be made while the process exits.
  static auto& stores = *new std::map<std::pair<std::string, std::string>, X509_STORE*>();
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(1, '=') + v : std::string();
  };
  auto key = std::make_pair(env(X509_get_default_cert_file_env()), env(X509_get_default_cert_dir_env()));
  std::lock_guard lock(mu);
  auto it = stores.find(key);
  if (it == stores.end()) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    if (load_trust_anchors(store) == 0) {
      X509_STORE_free(store);
      return nullptr;  // not kept: anchors may be installed later
    }
    it = stores.emplace(key, store).first;
  }
  X509_STORE_up_ref(it->second);
  return it->second;
}

}  // namespace

int AcceptAnyServerCert::verify(int, void*) { return 1; }

namespace {
int accept_any(int ok, X509_STORE_CTX* ctx) { return AcceptAnyServerCert::verify(ok, ctx); }
}  // namespace

std::unique_ptr<Stream> tls_connect(const SourceConfig& config, Socket sock) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw MigrateError::source("tls versions: " + ssl_reason(nullptr));
  auto stream = std::make_unique<TlsStream>(std::move(sock), ctx);  // owns ctx from here
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1)
    throw MigrateError::source("tls versions: " + ssl_reason(nullptr));

  if (config.tls_insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, accept_any);
    SSL_CTX_set1_sigalgs_list(ctx,
                              "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA256:ECDSA+SHA384:"
                              "rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519");
  } else {
    X509_STORE* anchors = shared_anchor_store();
    if (!anchors)
      throw MigrateError::config(
          "no system trust anchors available; pass --tls-insecure only for a disposable test source");
    SSL_CTX_set1_cert_store(ctx, anchors);
    X509_STORE_free(anchors);  // the context holds its own reference
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }

  TlsName kind = tls_name_kind(config.host);
  if (kind == TlsName::Invalid) throw MigrateError::config("source host is not a TLS name: " + config.host);
  if (!stream->init()) throw MigrateError::source("TLS handshake failed: " + ssl_reason(nullptr));
  SSL* ssl = stream->ssl();
  if (kind == TlsName::Dns) {
    std::string name = config.host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!config.tls_insecure) {
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, name.c_str());
    }
  } else if (!config.tls_insecure) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), config.host.c_str());
  }

  try {
    stream->handshake(deadline_after(config.io_timeout));
  } catch (const IoTimeout&) {
    throw MigrateError::source("TLS handshake timed out");
  } catch (const IoFailure& f) {
    // What a plaintext IMAP greeting looks like to a TLS client.
    const bool plaintext_answer = f.reason.find("wrong version number") != std::string::npos ||
                                  f.reason.find("packet length too long") != std::string::npos;
    if (config.tls == TlsMode::Implicit && plaintext_answer)
      throw MigrateError::source(
          "TLS handshake failed: " + f.reason +
          " (the server answered in plaintext: port " + std::to_string(config.port) +
          " may be a plaintext IMAP port such as 143; pass --starttls to upgrade it with STARTTLS, or "
          "--no-tls --allow-plaintext for a connection without TLS)");
    throw MigrateError::source("TLS handshake failed: " + f.reason);
  }
  return stream;
}

size_t Conn::read_until_lf(std::string& out, size_t max, Deadline deadline) {
  size_t total = 0;
  while (total < max) {
    if (pos_ == len_) {
      pos_ = 0;
      len_ = stream_->read_some(buf_.data(), buf_.size(), deadline);
      if (len_ == 0) return total;
    }
    size_t avail = std::min(len_ - pos_, max - total);
    const char* start = buf_.data() + pos_;
    const void* lf = std::memchr(start, '\n', avail);
    size_t take = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) + 1 : avail;
    out.append(start, take);
    pos_ += take;
    total += take;
    if (lf) return total;
  }
  return total;
}

size_t Conn::read_exact(std::string& out, uint64_t n, std::chrono::milliseconds idle) {
  uint64_t got = 0;
  // What the buffer already holds comes first.
  if (pos_ < len_) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(len_ - pos_, n));
    out.append(buf_.data() + pos_, take);
    pos_ += take;
    got += take;
  }
  // The room for the bytes grows with what has arrived (doubling from 1 MiB),
  // so an announced size alone never makes the whole buffer be touched.
  const size_t base = out.size();
  const size_t want_total = static_cast<size_t>(n - got);
  // Room for all of it (and the rest of its line) is set aside at once, not
  // touched: growing the buffer by doubling would hold the bytes twice while
  // it is moved, and keep a quarter more than they need.
  constexpr size_t kTail = 4096;
  if (out.capacity() < base + want_total + kTail) out.reserve(base + want_total + kTail);
  size_t room = 0, have = 0;
  while (have < want_total) {
    if (have == room) {
      room = std::min(want_total, std::max<size_t>(room * 2, size_t{1} << 20));
      out.resize(base + room);
    }
    size_t r = stream_->read_some(out.data() + base + have, room - have, deadline_after(idle));
    if (r == 0) break;
    have += r;
  }
  out.resize(base + have);
  return static_cast<size_t>(got + have);
}

Socket Conn::take_plain_socket() {
  auto* plain = dynamic_cast<PlainStream*>(stream_.get());
  if (!plain) return Socket();
  pos_ = len_ = 0;  // nothing sent before the handshake is ever used
  Socket s = plain->release();
  stream_.reset();
  return s;
}

}  // namespace tolvin::migrate::imap
