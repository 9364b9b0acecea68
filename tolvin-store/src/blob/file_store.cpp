// The local directory store: <directory>/<object key>, the same names as the
// S3 keys. A put writes a private temporary file in the target folder,
// flushes it and renames it over the final name, so a reader sees either no
// object or the whole one, also after a crash.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>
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

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// ".<object name>.<pid>.<n>.tmp", as put names its temporary files; the
// object name is given, or any 64 lower-case hex digits when empty.
bool is_temporary(std::string_view name, std::string_view object) {
  constexpr std::string_view kTail = ".tmp";
  if (name.size() < 2 + kTail.size() || name[0] != '.' || !name.ends_with(kTail)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kTail.size());
  if (object.empty()) {
    if (name.size() < 64) return false;
    for (char c : name.substr(0, 64))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    object = name.substr(0, 64);
  }
  if (!name.starts_with(object) || name.size() <= object.size() || name[object.size()] != '.') return false;
  name.remove_prefix(object.size() + 1);
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && digits(name.substr(0, dot)) && digits(name.substr(dot + 1));
}

// Removes the temporary files of `object` (any object when empty) in `dir`
// last changed before `before` (Unix seconds); the number removed. A folder
// that cannot be read removes nothing.
uint64_t remove_temporaries(const std::string& dir, std::string_view object, uint64_t before) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  uint64_t removed = 0;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (!is_temporary(e->d_name, object)) continue;
    struct stat st{};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime < 0 || static_cast<uint64_t>(st.st_mtime) >= before) continue;
    if (::unlinkat(fd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// The names in a folder but dot files, in byte order; none when it does not
// exist, Blob "service error" when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    throw StoreError::blob("service error");
  }
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') out.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() > 0 ? static_cast<uint64_t>(s.count()) : 0;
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
    // What an earlier writer of this body left when it died mid-write.
    const uint64_t now = unix_now();
    if (now > kStaleTemporarySecs)
      remove_temporaries(dir, path.substr(path.rfind('/') + 1), now - kStaleTemporarySecs);
  }

  uint64_t remove_stale_temporaries(uint64_t before) const override {
    // Objects lie under blobs/<two hex digits>/, their temporaries beside them.
    const std::string top = object_path("blobs");
    DIR* d = ::opendir(top.c_str());
    if (d == nullptr) return 0;
    uint64_t removed = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name.size() != 2 || name == "..") continue;
      removed += remove_temporaries(top + "/" + std::string(name), "", before);
    }
    ::closedir(d);
    return removed;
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

  std::vector<Listed> list(std::string_view after, std::size_t limit, bool& more) const override {
    // blobs/<folder>/<file>, folders and files each in byte order (dot files,
    // the temporaries of writes, are no objects); a file right under blobs/
    // is a key of its own.
    std::vector<Listed> out;
    more = false;
    // A missing store is not an empty one, as a missing bucket is not.
    if (!is_dir(root_)) throw StoreError::blob("service error");
    const std::string top = object_path("blobs");
    const std::vector<std::string> folders = names_in(top);
    for (const std::string& folder : folders) {
      const std::string head = "blobs/" + folder;
      struct stat st{};
      if (::lstat((top + "/" + folder).c_str(), &st) != 0) continue;
      std::vector<std::pair<std::string, struct stat>> entries;
      if (S_ISREG(st.st_mode)) {
        entries.emplace_back(head, st);
      } else if (S_ISDIR(st.st_mode)) {
        // Every key of the folder sorts before (or after) `after` together.
        if (head + "/\xFF" < after) continue;
        for (const std::string& name : names_in(top + "/" + folder)) {
          struct stat f{};
          if (::lstat((top + "/" + folder + "/" + name).c_str(), &f) == 0 && S_ISREG(f.st_mode))
            entries.emplace_back(head + "/" + name, f);
        }
      }
      for (auto& [key, f] : entries) {
        if (key <= after) continue;
        if (out.size() == limit) {
          more = true;
          return out;
        }
        out.push_back(Listed{key, f.st_mtime > 0 ? static_cast<uint64_t>(f.st_mtime) : 0,
                             static_cast<uint64_t>(f.st_size)});
      }
    }
    return out;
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
