#include "tolvin/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "tolvin/core/error.hpp"

namespace tolvin::core {
namespace {

[[noreturn]] void fail(std::string_view what, const std::string& path, int err) {
  throw FileError(fmt::format("{} {}: {}", what, path, std::strerror(err)), std::strerror(err));
}

// A new file only: whatever is at the name already (a stale file, a symbolic
// link) is unlinked, not followed or truncated.
int create_new(const std::string& tmp, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), kFlags, mode);
  // The umask may have taken bits the file is meant to have.
  if (fd >= 0 && ::fchmod(fd, mode) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = err;
    return -1;
  }
  return fd;
}

void write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_directory(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot open directory", dir.string(), errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) fail("cannot flush directory", dir.string(), err);
}

}  // namespace

void write_atomic(const std::filesystem::path& path, std::string_view bytes, bool flush_to_disk, unsigned mode) {
  const std::string final_name = path.string();
  const std::string tmp = final_name + ".tmp";
  int fd = create_new(tmp, static_cast<mode_t>(mode));
  if (fd < 0) fail("cannot create", tmp, errno);
  try {
    write_all(fd, bytes, tmp);
    if (flush_to_disk && ::fsync(fd) != 0) fail("cannot flush", tmp, errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) fail("cannot write", tmp, errno);
    if (::rename(tmp.c_str(), final_name.c_str()) != 0) {
      int err = errno;
      fail(fmt::format("cannot rename {} to", tmp), final_name, err);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  if (flush_to_disk) sync_directory(path);
}

}  // namespace tolvin::core

namespace tolvin::core {

SecretBytes::~SecretBytes() { explicit_bzero(bytes_.data(), bytes_.size()); }

namespace {

// Reads what is left of fd into text, at most max_bytes (one more tells a
// longer file). The buffer is wiped.
void read_bounded(int fd, std::string& text, size_t max_bytes) {
  char buf[4096];
  for (;;) {
    const size_t room = max_bytes + 1 - text.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      explicit_bzero(buf, sizeof buf);
      throw tolvin::Error(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > max_bytes) break;
  }
  explicit_bzero(buf, sizeof buf);
}

}  // namespace

int open_named(const std::string& path, Named what) {
  // Non-blocking, so that a FIFO or a device named here cannot hold the
  // open; what was opened is then checked, not the name.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw tolvin::Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw tolvin::Error(std::strerror(err));
  }
  const char* wrong = nullptr;
  if (S_ISDIR(st.st_mode)) {
    if (what == Named::File) wrong = "it is a directory, not a file";
  } else if (what == Named::Folder) {
    wrong = "it is not a directory";
  } else if (!S_ISREG(st.st_mode)) {
    wrong = "it is not a regular file (a pipe, socket or device)";
  }
  if (wrong == nullptr) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) wrong = std::strerror(errno);
  }
  if (wrong != nullptr) {
    ::close(fd);
    throw tolvin::Error(wrong);
  }
  return fd;
}

std::string read_named_file(const std::string& path, size_t max_bytes) {
  const int fd = open_named(path, Named::File);
  std::string text;
  try {
    read_bounded(fd, text, max_bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  if (text.size() > max_bytes) throw tolvin::Error(fmt::format("it is larger than {} bytes", max_bytes));
  return text;
}

SecretBytes read_secret_file(const std::string& path) {
  const int fd = open_named(path, Named::File);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    throw tolvin::Error(std::strerror(err));
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw tolvin::Error(std::string("group or others may read it (mode ") + mode + "); allow only its owner (chmod 600)");
  }
  // Sized up front so that the text is not copied around while it grows.
  std::string text;
  text.reserve(std::min(static_cast<size_t>(st.st_size), kMaxSecretFileBytes) + 1);
  try {
    read_bounded(fd, text, kMaxSecretFileBytes);
  } catch (...) {
    ::close(fd);
    explicit_bzero(text.data(), text.size());
    throw;
  }
  ::close(fd);
  if (text.size() > kMaxSecretFileBytes) {
    explicit_bzero(text.data(), text.size());
    throw tolvin::Error(fmt::format("it is larger than {} bytes, more than any key", kMaxSecretFileBytes));
  }
  return SecretBytes(std::move(text));
}

}  // namespace tolvin::core
