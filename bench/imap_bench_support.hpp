#pragma once
// What the IMAP benchmarks share: plausible messages of a given size, and
// mbsync (isync) pulling a folder of the private dovecot into a fresh local
// Maildir, timed, with what it wrote counted.
#include <chrono>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "migrate/dovecot.hpp"
#include "migrate/harness.hpp"

namespace tolvin::bench {

namespace fs = std::filesystem;

struct Figures {
  double seconds = 0;
  uint64_t messages = 0, bytes = 0;
};

// A plausible message of exactly size bytes (CR LF line ends only).
inline std::string message(size_t size, std::mt19937& rng) {
  std::string s = fmt::format(
      "From: Sender <sender@example.org>\r\nTo: rcpt@example.org\r\nSubject: bench {}\r\n"
      "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\nMessage-ID: <{}@bench.example>\r\n\r\n",
      rng(), rng());
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 .,;:";
  while (s.size() < size) {
    for (int i = 0; i < 74 && s.size() < size; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    s += "\r\n";
  }
  s.resize(size);
  if (s.back() == '\r') s.back() = '.';
  return s;
}

// mbsync pulling one folder into dir/local (created fresh), over implicit
// TLS or plaintext, with FSync on or off.
inline Figures mbsync_pull(const migrate::testing::Dovecot& server, const migrate::testing::MailUser& user,
                           const fs::path& dir, const std::string& mailbox, bool tls, bool fsync) {
  fs::create_directories(dir / "local");
  fs::create_directories(dir / "state");
  const fs::path conf = dir / "mbsyncrc";
  migrate::testing::write_file(
      conf, fmt::format(R"(FSync {fsync}

IMAPAccount src
Host 127.0.0.1
Port {port}
User {user}
Pass {pass}
SSLType {ssl}
CertificateFile {ca}
AuthMechs LOGIN
PipelineDepth 50

IMAPStore remote
Account src

MaildirStore local
Path {dir}/local/
Inbox {dir}/local/INBOX
SubFolders Verbatim

Channel copy
Far :remote:
Near :local:
Patterns "{mailbox}"
Sync Pull
Create Near
SyncState {dir}/state/
)",
                        fmt::arg("fsync", fsync ? "yes" : "no"),
                        fmt::arg("port", tls ? server.imaps_port() : server.imap_port()), fmt::arg("user", user.name),
                        fmt::arg("pass", user.password), fmt::arg("ssl", tls ? "IMAPS" : "None"),
                        fmt::arg("ca", migrate::testing::TestPki::shared().ca.string()), fmt::arg("dir", dir.string()),
                        fmt::arg("mailbox", mailbox)));
  auto start = std::chrono::steady_clock::now();
  migrate::testing::RunResult r = migrate::testing::run_command({"mbsync", "-q", "-c", conf.string(), "-a"});
  Figures f;
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.status != 0) throw std::runtime_error("mbsync failed:\n" + r.output);
  for (const auto& e : fs::recursive_directory_iterator(dir / "local"))
    if (e.is_regular_file() &&
        (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new")) {
      f.messages += 1;
      f.bytes += e.file_size();
    }
  return f;
}

}  // namespace tolvin::bench
