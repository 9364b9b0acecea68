#pragma once
// A private dovecot IMAP server for the tests and the benchmark: its own
// configuration in a temporary folder, passwd-file users, Maildir storage,
// the test PKI, listening on free loopback ports for implicit TLS and for
// plaintext with STARTTLS. Started by the constructor, stopped by the
// destructor.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "migrate/harness.hpp"
#include "tolvin/migrate/source.hpp"

namespace tolvin::migrate::testing {

struct MailUser {
  std::string name;
  std::string password;  // also the OAuth token dovecot accepts for the user
};

// One message to put into a mailbox through the server.
struct Message {
  std::vector<std::string> flags;            // system flags and keywords
  std::optional<std::string> internal_date;  // IMAP date-time text
  std::string body;                          // exact bytes, CR LF line ends
};

class Dovecot {
 public:
  // The standard users of the shared server.
  static const MailUser& alice();  // plain password
  static const MailUser& quoter();  // blanks in the user, ", \, blanks and braces in the password
  static const MailUser& umlaut();  // UTF-8 password
  static const MailUser& oauth();   // password used as the OAuth token

  // extra_config: further dovecot.conf lines (a capability override, say).
  explicit Dovecot(std::vector<MailUser> users, std::string extra_config = {});
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  // One server per process with the standard users, stopped at exit.
  static Dovecot& shared();

  uint16_t imap_port() const { return imap_port_; }    // plaintext and STARTTLS
  uint16_t imaps_port() const { return imaps_port_; }  // implicit TLS
  // Settings for connecting as user with the given mode; host 127.0.0.1, a
  // short I/O timeout. TLS modes need SSL_CERT_FILE set to the test CA.
  SourceConfig config(TlsMode mode, const MailUser& user) const;

  // Harness-side IMAP over plaintext (the client under test only reads).
  void create_mailbox(const MailUser& user, const std::string& mailbox);
  // Appends in order and returns the UIDs the server assigned (APPENDUID).
  std::vector<uint64_t> append(const MailUser& user, const std::string& mailbox, const std::vector<Message>& messages);

  struct Status {
    uint64_t uidvalidity = 0, uidnext = 0, messages = 0;
  };
  // STATUS as the harness reads it.
  Status status(const MailUser& user, const std::string& mailbox);

  // Runs doveadm against this server's configuration; fails with its output
  // when it fails.
  std::string doveadm(const std::vector<std::string>& args) const;

  std::string log() const;
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  void start();
  void stop();
  class Session;

  TempDir dir_;
  std::vector<MailUser> users_;
  std::string extra_config_;
  uint16_t imap_port_ = 0, imaps_port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tolvin::migrate::testing
