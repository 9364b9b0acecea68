#include "tolvin/migrate/accounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>

#include "tolvin/core/error.hpp"
#include "tolvin/core/log.hpp"
#include "tolvin/core/prompt.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::migrate {
namespace {

[[noreturn]] void refuse(std::string text) { throw tolvin::Error(std::move(text)); }

// Reads one line from fd, without its line end; nothing at end of input.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char c;
  bool any = false;
  while (true) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    // A stream without line feeds (/dev/zero) ends here, not in memory.
    if (line.size() >= core::kMaxSecretLine)
      refuse("a secret on standard input is longer than " + std::to_string(core::kMaxSecretLine) + " bytes");
    line.push_back(c);
  }
  if (!any) return std::nullopt;
  while (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The prompt goes to the terminal, and what is typed is not shown.
std::optional<std::string> prompt(int fd, const std::string& user) {
  std::string text = "secret for " + core::escape_controls(user) + ": ";
  (void)!::write(fd, text.data(), text.size());
  termios old{};
  const bool tty = ::tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::optional<std::string> line = read_line(fd);
  if (tty) ::tcsetattr(fd, TCSAFLUSH, &old);
  (void)!::write(fd, "\n", 1);
  return line;
}

std::string file_error(int err) { return std::strerror(err); }

}  // namespace

SecretReader standard_secret_reader() {
  return [](const std::string& user) -> std::optional<std::string> {
    if (::isatty(0)) {
      int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
      if (tty >= 0) {
        auto line = prompt(tty, user);
        ::close(tty);
        return line;
      }
    }
    return read_line(0);
  };
}

std::vector<RosterEntry> load_accounts(const AccountSettings& accounts, const SecretReader& secrets) {
  std::vector<RosterEntry> out;
  for (const InlineAccount& account : accounts.inline_accounts) {
    RosterEntry e{account.source_user, "", account.dest_address};
    auto secret = secrets(e.source_user);
    if (!secret) refuse("no secret for --account " + core::quoted(e.source_user) + ": standard input ended");
    e.password = std::move(*secret);
    out.push_back(std::move(e));
  }

  if (const auto& path = accounts.roster_file) {
    // Non-blocking, so that a FIFO or a device named here cannot hold the
    // open; what was opened is then checked, not the name.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) refuse("cannot read account roster " + *path + ": " + file_error(errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      refuse("cannot read account roster " + *path + ": " + file_error(err));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      refuse("account roster " + *path +
             (S_ISDIR(st.st_mode) ? " is a directory, not a file" : " is not a regular file (a pipe, socket or device)"));
    }
    // It holds clear-text secrets: like ssh and netrc, refuse a file that
    // others can read.
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
      ::close(fd);
      refuse(fmt::format("account roster {} is readable by group or others (mode {:04o}); it holds secrets: "
                         "chmod 600 it",
                         *path, st.st_mode & 07777));
    }
    std::string text;
    char buf[65536];
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        refuse("cannot read account roster " + *path + ": " + file_error(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!core::valid_utf8(text)) refuse("cannot read account roster " + *path + ": stream did not contain valid UTF-8");
    size_t number = 0;
    for (size_t pos = 0; pos <= text.size();) {
      size_t lf = text.find('\n', pos);
      std::string line = text.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
      pos = lf == std::string::npos ? text.size() + 1 : lf + 1;
      ++number;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
      std::string_view trimmed = core::trim_unicode_ws(line);
      if (trimmed.empty() || trimmed.front() == '#') continue;
      std::vector<std::string> fields;
      for (size_t at = 0;;) {
        size_t tab = line.find('\t', at);
        fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (fields.size() < 3)
        refuse(fmt::format("{}:{}: expected 3 tab-separated columns (source_user, password, dest_address)", *path,
                           number));
      out.push_back(RosterEntry{fields[0], fields[1], fields[2]});
    }
  }
  if (out.empty()) refuse("no accounts given; use --accounts FILE or --account U:DEST");
  return out;
}

void warn_if_unvalidated(const SourceConfig& source) {
  if (source.tls_insecure)
    log::warn("tolvin_migrate",
              "--tls-insecure: the source certificate is NOT validated. Acceptable for a disposable test source, never "
              "for a customer's production server");
}

}  // namespace tolvin::migrate
