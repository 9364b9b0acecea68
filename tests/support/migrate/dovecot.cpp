/*
 * Runs a real dovecot as a child process and acts as an IMAP client towards it to fill and inspect
 * mailboxes. start() writes the user file and the configuration, forks the server and returns once
 * it answers, moving to other ports when one was taken; stop() ends and reaps it. The mailbox
 * methods each open a short-lived Session on the plaintext port, which sends tagged commands and
 * gathers reply lines up to the matching tag. pid_ ties starting and stopping together: it is
 * above zero while there is a child to reap.
 */
#include "migrate/dovecot.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "tolvin/migrate/imap_client.hpp"
#include "tools.hpp"

extern char** environ;

namespace tolvin::migrate::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string find_dovecot() {
  for (const char* p : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot", "/sbin/dovecot"})
    if (::access(p, X_OK) == 0) return p;
  throw std::runtime_error(test_support::missing_tool_line(test_support::tool("dovecot")));
}

// A blocking loopback TCP connection with receive and send timeouts.
int dial(uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // start() takes -1 as "not up yet" and tries again; Session takes it as an error.
    return -1;
  }
  // Splits the milliseconds into whole seconds and microseconds: 2500 ms gives 2 s and 500000 us.
  // The limits are set after connect, so they bound each later read and write.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// The numeric ids go into the passwd lines and own the mail folder; the names go into the
// configuration as the users and group of dovecot's own processes.
struct Ids {
  uid_t mail_uid;
  gid_t mail_gid;
  std::string internal_user, login_user, internal_group;
};

// Dovecot refuses to run its login and mail processes as root, so as root
// they run as the users the Debian package creates; otherwise as ourselves.
Ids process_ids() {
  if (::geteuid() == 0) {
    const passwd* dc = ::getpwnam("dovecot");
    if (!dc || !::getpwnam("dovenull"))
      throw std::runtime_error("the dovecot and dovenull users are missing (installed with dovecot-core)");
    const group* g = ::getgrgid(dc->pw_gid);
    return {dc->pw_uid, dc->pw_gid, "dovecot", "dovenull", g ? g->gr_name : "dovecot"};
  }
  const passwd* me = ::getpwuid(::geteuid());
  if (!me) throw std::runtime_error("cannot find the current user");
  const group* g = ::getgrgid(me->pw_gid);
  return {me->pw_uid, me->pw_gid, me->pw_name, me->pw_name, g ? g->gr_name : me->pw_name};
}

}  // namespace

// A plaintext session of the harness itself: AUTHENTICATE PLAIN, then
// commands whose replies carry no literals.
class Dovecot::Session {
 public:
  Session(uint16_t port, const MailUser& user) {
    fd_ = dial(port, 60s);
    if (fd_ < 0) throw std::runtime_error("cannot reach dovecot");
    line();  // greeting
    // The PLAIN message is an empty authorization identity, NUL, user, NUL, password. The NULs are
    // built by count because a "\0" literal would be added as an empty string. Base64 turns the
    // whole into one word, so blanks and quotes in a password need no escaping.
    std::string plain = std::string(1, '\0') + user.name + std::string(1, '\0') + user.password;
    auto r = run("AUTHENTICATE PLAIN " + imap::b64(plain));
    if (!ok(r)) throw std::runtime_error("harness login failed: " + r.back());
  }
  ~Session() {
    if (fd_ >= 0) {
      send("zz LOGOUT\r\n");
      ::close(fd_);
    }
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a connection closed by the server an error here; otherwise SIGPIPE
      // could end the test process. A send may take only part of the data, hence the loop.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("harness write to dovecot failed");
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Returns one line with its line end. One recv may bring several lines or half of one, so bytes
  // after the first LF wait in buf_ for the next call.
  std::string line() {
    while (true) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string l = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        return l;
      }
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) throw std::runtime_error("harness read from dovecot failed");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // The reply lines up to and including the tagged one.
  std::vector<std::string> wait(const std::string& tag) {
    std::vector<std::string> lines;
    while (true) {
      lines.push_back(line());
      // The blank after the tag matters: without it, waiting for h1 would also stop at a line
      // tagged h10.
      if (lines.back().rfind(tag + " ", 0) == 0) return lines;
    }
  }

  std::vector<std::string> run(const std::string& command) {
    std::string tag = fmt::format("h{}", ++counter_);
    send(tag + " " + command + "\r\n");
    return wait(tag);
  }

  // Looks just past the tag: "h1 OK done" passes, "h1 NO denied" does not. The reply must not be
  // empty, which wait() ensures by returning only after a tagged line.
  static bool ok(const std::vector<std::string>& reply) {
    const std::string& last = reply.back();
    size_t sp = last.find(' ');
    return sp != std::string::npos && last.compare(sp + 1, 3, "OK ") == 0;
  }

  // For callers that build a command themselves, as append() does; it advances the counter run()
  // uses, so a number is not used twice in a session.
  uint64_t next_tag() { return ++counter_; }

 private:
  int fd_ = -1;
  std::string buf_;
  uint64_t counter_ = 0;
};

const MailUser& Dovecot::alice() {
  static const MailUser u{"alice", "alice-s3cret"};
  return u;
}
const MailUser& Dovecot::quoter() {
  // passwd-file cannot hold a user name with quotes or backslashes.
  static const MailUser u{"ann marie@example.org", "pa\"ss\\w rd {3}"};
  return u;
}
const MailUser& Dovecot::umlaut() {
  static const MailUser u{"umlaut", "p\xC3\xA4ssw\xC3\xB6rd"};
  return u;
}
const MailUser& Dovecot::oauth() {
  static const MailUser u{"carol@example.org", "ya29.token-valid-0123456789"};
  return u;
}

Dovecot& Dovecot::shared() {
  // Started by the first call and kept for the whole process. If the constructor throws, the
  // static stays unset and the next call tries again.
  static Dovecot server({alice(), quoter(), umlaut(), oauth()});
  return server;
}

Dovecot::Dovecot(std::vector<MailUser> users, std::string extra_config)
    : dir_("tolvin-dovecot"), users_(std::move(users)), extra_config_(std::move(extra_config)) {
  start();
}

std::string Dovecot::doveadm(const std::vector<std::string>& args) const {
  // The -c option points doveadm at this server's own configuration instead of the system's.
  std::vector<std::string> argv{"doveadm", "-c", (dir_.path() / "dovecot.conf").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_checked(argv);
}

Dovecot::~Dovecot() { stop(); }

SourceConfig Dovecot::config(TlsMode mode, const MailUser& user) const {
  SourceConfig c;
  c.host = "127.0.0.1";
  // Only implicit TLS has a port of its own; the other modes begin in plaintext on the IMAP port.
  c.port = mode == TlsMode::Implicit ? imaps_port_ : imap_port_;
  c.tls = mode;
  c.user = user.name;
  c.password = user.password;
  c.io_timeout = 20s;
  return c;
}

std::string Dovecot::log() const { return read_file(dir_ / "dovecot.log"); }

void Dovecot::start() {
  const std::string dovecot = find_dovecot();
  const TestPki& pki = TestPki::shared();
  const Ids ids = process_ids();
  const fs::path& d = dir_.path();
  fs::create_directories(d / "home");
  // The mail processes may run as another user than the test, and they create the users' home
  // folders below this one.
  if (::chown((d / "home").c_str(), ids.mail_uid, ids.mail_gid) != 0)
    throw std::runtime_error("cannot hand the mail folder to the mail user");

  std::string passwd;
  for (size_t i = 0; i < users_.size(); ++i) {
    const MailUser& u = users_[i];
    if (u.name.find(':') != std::string::npos || u.password.find(':') != std::string::npos)
      throw std::runtime_error("passwd-file fields cannot hold a colon");
    // The first user, alice, gets a line like
    // "alice:{PLAIN}alice-s3cret:1000:1000::<dir>/home/u0::". The home is named by index, so
    // blanks or other odd characters in a user name stay out of the path. Both passdb and userdb
    // read this file.
    passwd += fmt::format("{}:{{PLAIN}}{}:{}:{}::{}::\n", u.name, u.password, ids.mail_uid, ids.mail_gid,
                          (d / "home" / fmt::format("u{}", i)).string());
  }
  write_file(d / "passwd", passwd);

  // A port that free_port() found can be taken by another process before dovecot binds it, so the
  // start gets up to five tries, each with new ports.
  for (int attempt = 0; attempt < 5; ++attempt) {
    imap_port_ = free_port();
    imaps_port_ = free_port();
    if (imaps_port_ == imap_port_) continue;
    // Doubled braces are literal ones for fmt. The zero failure delay and the closed
    // anvil-auth-penalty socket keep failed logins from slowing later ones; the empty
    // auth_username_chars admits user names with blanks, and %u leaves a name's case as it is.
    const std::string conf = fmt::format(
        R"(base_dir = {dir}/run
state_dir = {dir}/state
log_path = {dir}/dovecot.log
info_log_path = {dir}/dovecot.log
protocols = imap
listen = 127.0.0.1
default_internal_user = {internal}
default_internal_group = {internal_group}
default_login_user = {login}
first_valid_uid = 1
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login xoauth2 oauthbearer
auth_failure_delay = 0
auth_username_chars =
auth_username_format = %u
passdb {{
  driver = passwd-file
  args = scheme=PLAIN {dir}/passwd
}}
userdb {{
  driver = passwd-file
  args = {dir}/passwd
}}
mail_location = maildir:~/Maildir
mail_fsync = never
mail_max_keyword_length = 200
namespace inbox {{
  inbox = yes
  separator = /
  mailbox Sent {{
    special_use = \Sent
    auto = subscribe
  }}
  mailbox Drafts {{
    special_use = \Drafts
    auto = subscribe
  }}
  mailbox Junk {{
    special_use = \Junk
    auto = subscribe
  }}
  mailbox Archive {{
    special_use = \Archive
    auto = subscribe
  }}
  mailbox Trash {{
    special_use = \Trash
    auto = subscribe
  }}
}}
service anvil {{
  unix_listener anvil-auth-penalty {{
    mode = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    address = 127.0.0.1
    port = {imap}
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {imaps}
    ssl = yes
  }}
}}
)",
        fmt::arg("dir", d.string()), fmt::arg("internal", ids.internal_user),
        fmt::arg("internal_group", ids.internal_group),
        fmt::arg("login", ids.login_user), fmt::arg("cert", pki.server_cert.string()),
        fmt::arg("key", pki.server_key.string()), fmt::arg("imap", imap_port_), fmt::arg("imaps", imaps_port_));
    // The extra lines come last, so they can override a setting made above.
    write_file(d / "dovecot.conf", conf + extra_config_);

    std::string conf_path = (d / "dovecot.conf").string();
    std::string out = (d / "dovecot.stdout").string();
    // Built before the fork, so the child needs no allocation before execve; another thread of the
    // test may have held the allocator's lock at the fork. -F keeps dovecot in the foreground,
    // which makes pid_ the server itself.
    std::vector<char*> args = {const_cast<char*>(dovecot.c_str()), const_cast<char*>("-F"), const_cast<char*>("-c"),
                               conf_path.data(), nullptr};
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot start dovecot");
    if (pid_ == 0) {
      // A test process that dies without its destructors takes the server along.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // If the parent died before prctl took effect, no death signal would come. A changed parent
      // id reveals that case, and the child leaves.
      if (::getppid() != parent) ::_exit(127);
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      if (null >= 0) ::dup2(null, 0);
      ::execve(dovecot.c_str(), args.data(), environ);
      ::_exit(127);
    }

    // Ready when both listeners greet; a dovecot that exits meanwhile (a
    // port taken since we looked) is started again on other ports.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    bool exited = false;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited = true;
        // The child is reaped, so its number may be given to another process; clearing pid_ keeps
        // stop() from signalling that one.
        pid_ = -1;
        break;
      }
      int a = dial(imap_port_, 2s);
      // The TLS port only has to accept the connection, since with implicit TLS the server sends
      // nothing before the handshake.
      int b = a >= 0 ? dial(imaps_port_, 2s) : -1;
      bool greeted = false;
      if (a >= 0) {
        char g[256];
        ssize_t n = ::recv(a, g, sizeof g, 0);
        greeted = n > 4 && std::strncmp(g, "* OK", 4) == 0;
      }
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
      if (greeted && b >= 0) {
        ready = true;
        break;
      }
      // With no descriptors to watch, poll is just a 20 ms sleep.
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 20);  // the server is still starting
    }
    if (ready) return;
    // A server still running after 30 seconds is no port clash, so this fails at once with the
    // logs instead of using another try.
    if (!exited) {
      stop();
      throw std::runtime_error("dovecot did not become ready:\n" + log() + read_file(d / "dovecot.stdout"));
    }
    std::string why = log() + read_file(d / "dovecot.stdout");
    // Only a text with "in use", as in a failed bind, leads to another try; a configuration error
    // would just come back each time.
    if (why.find("in use") == std::string::npos)
      throw std::runtime_error("dovecot exited at start:\n" + why);
    fs::remove(d / "dovecot.log");
  }
  throw std::runtime_error("no free ports for dovecot");
}

void Dovecot::stop() {
  // Makes a second stop, or one after a failed start, do nothing. It also guards the kill below: a
  // pid of -1 there would signal every process the test may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  int status;
  // waitpid returns 0 while the child still runs, and reaps it once it has ended. After 10 seconds
  // SIGKILL follows, and then a blocking wait is enough.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    pollfd none{-1, 0, 0};
    ::poll(&none, 0, 10);
  }
  pid_ = -1;
}

void Dovecot::create_mailbox(const MailUser& user, const std::string& mailbox) {
  Session s(imap_port_, user);
  auto r = s.run("CREATE " + *imap::quote(mailbox));
  // A mailbox that already exists counts as success, so a test may also name one the configuration
  // creates itself.
  if (!Session::ok(r) && r.back().find("ALREADYEXISTS") == std::string::npos)
    throw std::runtime_error("CREATE failed: " + r.back());
}

Dovecot::Status Dovecot::status(const MailUser& user, const std::string& mailbox) {
  Session s(imap_port_, user);
  auto r = s.run("STATUS " + *imap::quote(mailbox) + " (UIDVALIDITY UIDNEXT MESSAGES)");
  if (!Session::ok(r)) throw std::runtime_error("STATUS failed: " + r.back());
  // Finds the key wherever it stands in the line, and stoull stops at the first non-digit:
  // "UIDNEXT 5 MESSAGES 4)" gives 5 for UIDNEXT.
  auto number_after = [&](const std::string& line, const std::string& key) -> uint64_t {
    size_t at = line.find(key + " ");
    if (at == std::string::npos) throw std::runtime_error("STATUS without " + key + ": " + line);
    return std::stoull(line.substr(at + key.size() + 1));
  };
  for (const auto& line : r)
    if (line.rfind("* STATUS ", 0) == 0)
      return {number_after(line, "UIDVALIDITY"), number_after(line, "UIDNEXT"), number_after(line, "MESSAGES")};
  throw std::runtime_error("no STATUS line");
}

std::vector<uint64_t> Dovecot::append(const MailUser& user, const std::string& mailbox,
                                      const std::vector<Message>& messages) {
  Session s(imap_port_, user);
  std::vector<uint64_t> uids;
  // MULTIAPPEND with LITERAL+: one command (and one server transaction) per
  // window of messages.
  constexpr size_t kWindow = 200;
  // 450 messages go out as commands of 200, 200 and 50; an empty list sends nothing and returns no
  // UIDs.
  for (size_t start = 0; start < messages.size(); start += kWindow) {
    size_t end = std::min(messages.size(), start + kWindow);
    std::string tag = fmt::format("a{}", s.next_tag());
    std::string out = tag + " APPEND " + *imap::quote(mailbox);
    for (size_t i = start; i < end; ++i) {
      const Message& m = messages[i];
      std::string flags;
      for (const auto& f : m.flags) flags += (flags.empty() ? "" : " ") + f;
      out += " (" + flags + ")";
      if (m.internal_date) out += " \"" + *m.internal_date + "\"";
      // A message goes out as " (\Seen) {5+}", CR LF and "hello". The plus sign says the client
      // won't wait for the server's go-ahead, which is what lets a whole window be one string. The
      // size counts bytes and must match the body exactly, or the server would read the rest of
      // the command wrongly.
      out += fmt::format(" {{{}+}}\r\n", m.body.size());
      out += m.body;
    }
    out += "\r\n";
    s.send(out);
    auto r = s.wait(tag);
    const std::string& last = r.back();
    if (!Session::ok(r)) throw std::runtime_error("APPEND failed: " + last);
    // [APPENDUID <uidvalidity> <uid-set>]
    size_t at = last.find("[APPENDUID ");
    if (at == std::string::npos) throw std::runtime_error("APPEND without APPENDUID: " + last);
    // "[APPENDUID " has 11 characters, so the search starts at the uidvalidity and finds the blank
    // after it. From "[APPENDUID 17 5:7,9]" the set is "5:7,9".
    size_t sp = last.find(' ', at + 11);
    std::string set = last.substr(sp + 1, last.find(']', sp) - sp - 1);
    size_t pos = 0;
    while (pos < set.size()) {
      size_t comma = set.find(',', pos);
      std::string piece = set.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      size_t colon = piece.find(':');
      // A piece is a single UID or a range with both ends included, so "5:7,9" adds 5, 6, 7 and 9.
      uint64_t lo = std::stoull(piece.substr(0, colon));
      uint64_t hi = colon == std::string::npos ? lo : std::stoull(piece.substr(colon + 1));
      for (uint64_t u = lo; u <= hi; ++u) uids.push_back(u);
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
  }
  return uids;
}

}  // namespace tolvin::migrate::testing
