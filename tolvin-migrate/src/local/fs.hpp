#pragma once
// File-system pieces of the on-disk sources: an owned descriptor, directory
// listings, opening below a root without following links, and whole reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::migrate::local {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The names in a directory ("." and ".." left out), raw bytes. Source
// "reading PATH: ERROR" when it cannot be listed.
std::vector<std::string> list_dir(const std::string& path);
// The same for an open directory; shown as path in errors.
std::vector<std::string> list_dir_fd(int dir_fd, const std::string& path);

// Opens root (following links, as the operator named it) and then every
// component of rel below it without following a link, the last one with
// flags. -1 with errno set on failure.
int open_under(const std::string& root, std::string_view rel, int flags);

// The whole content of an open regular file; the reason it cannot be had
// otherwise ("not a regular file" or the system's error text).
std::optional<std::string> read_regular_file(int fd, std::string& out);

// Exactly length bytes at offset; the reason otherwise.
std::optional<std::string> read_exact_at(int fd, uint64_t offset, uint64_t length, std::string& out);

}  // namespace tolvin::migrate::local
