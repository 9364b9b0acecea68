#include "tolvin/core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
int create_new(const std::string& tmp) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), kFlags, 0644);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), kFlags, 0644);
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

void write_atomic(const std::filesystem::path& path, std::string_view bytes, bool flush_to_disk) {
  const std::string final_name = path.string();
  const std::string tmp = final_name + ".tmp";
  int fd = create_new(tmp);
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

SecretBytes read_secret_file(const std::string& path) {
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
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw tolvin::Error(S_ISDIR(st.st_mode) ? "it is a directory, not a file"
                                            : "it is not a regular file (a pipe, socket or device)");
  }
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw tolvin::Error(std::string("group or others may read it (mode ") + mode + "); allow only its owner (chmod 600)");
  }
  // Sized up front so that the text is not copied around while it grows.
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size) + 1);
  SecretBytes out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      explicit_bzero(buf, sizeof buf);
      explicit_bzero(text.data(), text.size());
      throw tolvin::Error(std::strerror(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  explicit_bzero(buf, sizeof buf);
  return SecretBytes(std::move(text));
}

}  // namespace tolvin::core
