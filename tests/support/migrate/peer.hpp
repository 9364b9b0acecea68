#pragma once
// A scripted IMAP server on loopback for the failure cases: it accepts one
// connection and runs a test's script against it on a thread of its own.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tolvin/migrate/source.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace tolvin::migrate::testing {

// The script's side of the connection. Its reads wait at most the given
// time; a script that meets something unexpected throws and the test sees
// the failure through ScriptedPeer::finish().
class PeerConn {
 public:
  PeerConn(int fd, std::chrono::milliseconds patience);
  ~PeerConn();

  void send(std::string_view bytes);
  // The next line from the client without its CR LF; nullopt when the client
  // closed the connection.
  std::optional<std::string> line();
  // Reads a command line whose text after the tag begins with prefix and
  // returns the tag.
  std::string expect(std::string_view prefix);
  // Expects the client to close its side without sending anything more.
  void expect_closed();
  // Reads and drops whatever arrives until the client closes.
  void drain_until_closed();
  // Server side of a TLS handshake with the given certificate and key.
  void start_tls(const std::string& cert, const std::string& key);
  // The standard opening: greeting, CAPABILITY, LOGIN, CAPABILITY.
  void serve_login(std::string_view capabilities = "IMAP4rev1 AUTH=PLAIN",
                   std::string_view greeting = "* OK scripted peer ready\r\n");
  // Answers a command with an OK.
  void ok(const std::string& tag, std::string_view text = "done");
  void pause(std::chrono::milliseconds d);
  void close();

  // Every line the client sent, in order.
  std::vector<std::string> received() const;

 private:
  size_t raw_read(char* buf, size_t n);
  int fd_;
  std::chrono::milliseconds patience_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
  mutable std::mutex mu_;
  std::vector<std::string> received_;
};

class ScriptedPeer {
 public:
  using Script = std::function<void(PeerConn&)>;
  explicit ScriptedPeer(Script script, std::chrono::milliseconds patience = std::chrono::seconds(10));
  // Accepts `connections` connections one after another (a program's copy,
  // then its verification) and runs the script on each with its index.
  using Each = std::function<void(PeerConn&, size_t)>;
  ScriptedPeer(Each script, size_t connections, std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  uint16_t port() const { return port_; }
  // Settings for a plaintext LOGIN to this peer with a short timeout.
  SourceConfig config(std::chrono::milliseconds io_timeout = std::chrono::seconds(2)) const;
  // Waits for the script to end and returns its failure text (empty when it
  // ran to its end).
  std::string finish();
  // Every line the client sent (valid once finish() returned).
  std::vector<std::string> received() const;

 private:
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string failure_;
  std::vector<std::string> received_;
  bool finished_ = false;
};

}  // namespace tolvin::migrate::testing
