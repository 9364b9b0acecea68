// The local directory store: <directory>/<object key>, the same names as the
// S3 keys. A put writes a private temporary file in the target folder,
// flushes it and renames it over the final name, so a reader sees either no
// object or the whole one, also after a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fmt/format.h>

#include "backend.hpp"
#include "tolvin/store/error.hpp"

namespace tolvin::store::detail {
namespace {

// Bodies are users' mail: readable by the owner only.
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

bool is_dir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes a new directory entry durable.
bool sync_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// mkdir -p; the components it creates get kDirMode. errno is kept on failure.
bool make_dirs(const std::string& path) {
  if (is_dir(path)) return true;
  std::string::size_type pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty() || is_dir(part)) continue;
    if (::mkdir(part.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
  }
  if (!is_dir(path)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

class FileBackend final : public BlobBackend {
 public:
  explicit FileBackend(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  }

  void ensure_bucket() const override {
    if (root_.empty()) throw StoreError::blob("unhandled error");
    if (make_dirs(root_)) return;
    if (errno == EACCES || errno == EPERM || errno == EROFS) throw StoreError::blob("unhandled error (AccessDenied)");
    throw StoreError::blob("unhandled error");
  }

  void put(const BlobId& id, std::string_view body) const override {
    std::string key = id.object_key();
    std::string path = object_path(key);
    std::string dir = path.substr(0, path.rfind('/'));
    // Unique per writer, so concurrent puts of one body never share a file.
    std::string tmp = fmt::format("{}/.{}.{}.{}.tmp", dir, path.substr(path.rfind('/') + 1), ::getpid(),
                                  counter_.fetch_add(1, std::memory_order_relaxed));
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd < 0 && errno == ENOENT) {
      make_key_dirs(key);
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    }
    if (fd < 0) throw StoreError::blob("service error");
    bool ok = write_all(fd, body) && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      throw StoreError::blob("IO error");
    }
    if (!sync_dir(dir)) throw StoreError::blob("IO error");
  }

  std::optional<std::string> get(const BlobId& id) const override {
    std::string path = object_path(id.object_key());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if ((errno == ENOENT || errno == ENOTDIR) && is_dir(root_)) return std::nullopt;
      throw StoreError::blob("service error");
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw StoreError::blob("service error");
    }
    // Read straight into the result: bodies run to megabytes.
    std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t got = 0;
    for (;;) {
      if (got == out.size()) out.resize(out.size() * 2);
      ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        throw StoreError::blob("IO error");
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
  }

  void remove(const BlobId& id) const override {
    std::string path = object_path(id.object_key());
    if (::unlink(path.c_str()) == 0) return;
    // A missing object is success; a missing store is not (as a missing bucket).
    if ((errno == ENOENT || errno == ENOTDIR) && is_dir(root_)) return;
    throw StoreError::blob("service error");
  }

  std::string describe() const override { return "file " + root_; }

 private:
  std::string object_path(const std::string& key) const {
    if (root_.empty()) throw StoreError::blob("failed to construct request");
    return root_ + "/" + key;
  }

  // The folders of key below the store's directory, each made durable in its
  // parent. The directory itself must exist, as a bucket must.
  void make_key_dirs(const std::string& key) const {
    std::string parent = root_;
    for (size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
      std::string dir = root_ + "/" + key.substr(0, slash);
      if (::mkdir(dir.c_str(), kDirMode) == 0) {
        if (!sync_dir(parent)) throw StoreError::blob("IO error");
      } else if (errno != EEXIST) {
        throw StoreError::blob("service error");
      }
      parent = std::move(dir);
    }
  }

  std::string root_;
  mutable std::atomic<std::uint64_t> counter_{0};
};

}  // namespace

std::shared_ptr<const BlobBackend> make_file_backend(std::string directory) {
  return std::make_shared<FileBackend>(std::move(directory));
}

}  // namespace tolvin::store::detail
