#include "local/fs.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "tolvin/migrate/error.hpp"
#include "tolvin/migrate/local_source.hpp"

namespace tolvin::migrate::local {
namespace {

std::vector<std::string> drain(DIR* d, const std::string& path) {
  std::vector<std::string> out;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) throw MigrateError::source(fmt::format("reading {}: {}", path, os_error_text(err)));
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
}

}  // namespace

std::vector<std::string> list_dir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) throw MigrateError::source(fmt::format("reading {}: {}", path, os_error_text(errno)));
  return drain(d, path);
}

std::vector<std::string> list_dir_fd(int dir_fd, const std::string& path) {
  const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw MigrateError::source(fmt::format("reading {}: {}", path, os_error_text(errno)));
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    ::close(copy);
    throw MigrateError::source(fmt::format("reading {}: {}", path, os_error_text(err)));
  }
  // A duplicated descriptor shares its position: start from the top.
  ::rewinddir(d);
  return drain(d, path);
}

int open_under(const std::string& root, std::string_view rel, int flags) {
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return -1;
  while (true) {
    const size_t slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    if (slash == std::string_view::npos) return ::openat(dir.get(), part.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    Fd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    dir = std::move(next);
    rel.remove_prefix(slash + 1);
  }
}

std::optional<std::string> read_regular_file(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> read_exact_at(int fd, uint64_t offset, uint64_t length, std::string& out) {
  out.resize(static_cast<size_t>(length));
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, out.data() + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (n == 0) return std::string("unexpected end of file");
    done += static_cast<uint64_t>(n);
  }
  return std::nullopt;
}

}  // namespace tolvin::migrate::local
