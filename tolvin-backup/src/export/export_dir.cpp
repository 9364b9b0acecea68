// Names, digests and the export directory: every entry below the directory is
// made relative to its descriptor, exclusively, without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <openssl/evp.h>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "tolvin/backup/account_export.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/blob.hpp"

namespace tolvin::backup::account_export {

namespace {

[[noreturn]] void fail(int err) { throw std::system_error(err, std::generic_category()); }

// '%' is left out, so safe() escapes it and distinct names stay distinct; '/' is left out, so a
// name stays one path component. '.' is decided in safe(), by its position.
bool kept(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
         c == '@' || c == '_';
}

void escape(std::string& out, unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  out += '%';
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Splits "a/b/c" into its components; an empty, "." or ".." component (never
// made by safe()) is refused rather than resolved.
std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    std::string_view c = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (c.empty() || c == "." || c == "..") fail(EINVAL);
    out.push_back(c);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// O_NOFOLLOW guards only the last component of a path, so name must be a single one; parent_of()
// therefore walks a path one component at a time. Failure returns -1 with errno set.
int open_dir_at(int at, const std::string& name, bool follow = false) {
  return ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
}

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

void write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<size_t>(n);
  }
}

// A path with its trailing slashes dropped ("/" stays "/").
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

std::string safe(std::string_view name) {
  if (name.empty()) return "_empty";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    // A leading dot is escaped, so ".." becomes "%2E." and cannot mean the parent directory. "a.b"
    // stays as it is, and "a/b" becomes "a%2Fb".
    if (kept(c) || (c == '.' && i > 0))
      out += static_cast<char>(c);
    else
      escape(out, c);
  }
  // "_empty" stands for the empty name.
  if (out == "_empty") return "%5Fempty";
  return out;
}

// safe() never escapes 'a', so "%61ctive" cannot come from another name: a script really called
// "%61ctive" becomes "%2561ctive".
std::string script_component(std::string_view name) {
  // sieve/active.sieve holds the single Sieve record.
  if (name == "active") return "%61ctive";
  return safe(name);
}

// Has to give the same text as ExportDir::digest() for the same bytes, since the verification
// compares the two as strings.
std::string sha_hex(std::string_view bytes) { return tolvin::store::BlobId::for_bytes(bytes).hex(); }

std::string chrono_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? std::to_string(secs) : "0";
}

// ---- ExportDir

ExportDir ExportDir::create(const std::string& given) {
  // With the slash kept, parent_path() of "out/" would be "out", which would then be created here
  // and make mkdir() fail with EEXIST.
  const std::string path = without_trailing_slashes(given);
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw std::system_error(ec);
  }
  // Fails when anything exists at path, so an export does not land in a directory that was there
  // before.
  if (::mkdir(path.c_str(), 0700) != 0) fail(errno);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail(errno);
  ExportDir dir(fd, false);
  // What was made may have been swapped for another's directory meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail(errno);
  if (st.st_uid != ::geteuid()) fail(EPERM);
  // The umask may have taken bits from the mode given to mkdir(); this sets it exactly, on the
  // descriptor rather than through the path.
  if (::fchmod(fd, 0700) != 0) fail(errno);
  return dir;
}

// Sets follow_, so reads below the directory follow links too, which an ExportDir from create()
// refuses.
ExportDir ExportDir::open_existing(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail(errno);
  return ExportDir(fd, true);
}

ExportDir::ExportDir(ExportDir&& other) noexcept
    : fd_(other.fd_), follow_(other.follow_), cached_rel_(std::move(other.cached_rel_)), cached_fd_(other.cached_fd_) {
  // Without this the destructors of both objects would close the same descriptors, and the second
  // close could hit a number reused since.
  other.fd_ = -1;
  other.cached_fd_ = -1;
}

ExportDir::~ExportDir() {
  close_fd(cached_fd_);
  close_fd(fd_);
}

// Returns the descriptor of the directory that holds rel and sets *leaf to the last component, a
// view into rel. The descriptor stays owned by this object: callers must not close it, and the
// next call may replace it. With make, missing directories are created and links are not followed,
// whatever follow_ says.
int ExportDir::parent_of(std::string_view rel, bool make, std::string_view* leaf) const {
  const auto parts = components(rel);
  *leaf = parts.back();
  if (parts.size() == 1) return fd_;
  // For "mail/INBOX/7.eml" this is "mail/INBOX"; successive files of one directory then find it in
  // the cache without a walk.
  const std::string_view dir_rel = rel.substr(0, rel.size() - parts.back().size() - 1);
  if (cached_fd_ >= 0 && cached_rel_ == dir_rel) return cached_fd_;
  int at = fd_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    int next = open_dir_at(at, name, follow_ && !make);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST is accepted because another process may have made the directory in between; the
      // reopening below still demands a real directory, not a link.
      if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
        const int e = errno;
        if (at != fd_) close_fd(at);
        fail(e);
      }
      next = open_dir_at(at, name);
    }
    // Saved before close_fd() can change it. fd_ itself is not closed, as later walks start from
    // it.
    const int e = errno;
    if (at != fd_) close_fd(at);
    if (next < 0) fail(e);
    at = next;
  }
  close_fd(cached_fd_);
  cached_fd_ = at;
  cached_rel_ = std::string(dir_rel);
  return at;
}

// Creates rel, which must not exist: a second write of the same name fails with EEXIST rather than
// overwriting. A failure while writing leaves the partial file in place.
void ExportDir::write_new(std::string_view rel, std::string_view bytes) const {
  std::string_view leaf;
  const int at = parent_of(rel, true, &leaf);
  // The account's mail and data: its owner's alone, whatever the umask.
  int fd = ::openat(at, std::string(leaf).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno);
  try {
    write_all(fd, bytes);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail(errno);
}

void ExportDir::write_file(std::string_view rel, std::string_view bytes, FileIndex& index,
                           std::string_view sha) const {
  write_new(rel, bytes);
  index[std::string(rel)] = FileEntry{bytes.size(), sha.empty() ? sha_hex(bytes) : std::string(sha)};
}

int ExportDir::open_leaf(std::string_view rel, int flags) const {
  std::string_view leaf;
  const int at = parent_of(rel, false, &leaf);
  int fd = ::openat(at, std::string(leaf).c_str(), flags | (follow_ ? 0 : O_NOFOLLOW) | O_CLOEXEC);
  if (fd < 0) fail(errno);
  return fd;
}

std::string ExportDir::read(std::string_view rel) const {
  const int fd = open_leaf(rel, O_RDONLY);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string ExportDir::digest(std::string_view rel) const {
  const int fd = open_leaf(rel, O_RDONLY);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(md);
    ::close(fd);
    fail(ENOMEM);
  }
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      EVP_MD_CTX_free(md);
      ::close(fd);
      fail(e);
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char out[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return tolvin::core::hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// An explicit stack takes the place of recursion, so deep nesting does not use up the call stack.
// Each waiting entry holds an open descriptor, which this loop or closedir() closes. What is not
// walked as a directory goes to file, and what cannot be listed goes to unreadable.
void ExportDir::each_file(
    const std::function<void(const std::string& rel)>& file,
    const std::function<void(const std::string& rel, const std::error_code& error)>& unreadable) const {
  // (device, inode) of the directories seen: a link back up is walked once.
  std::set<std::pair<dev_t, ino_t>> seen;
  struct Pending {
    int fd;
    std::string rel;  // "" for the export directory itself, else "a/b/"
  };
  std::vector<Pending> todo;
  // closedir() closes the descriptor its stream was made from, so the walk works on a duplicate
  // and fd_ stays open.
  const int top = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (top < 0) {
    unreadable("", std::error_code(errno, std::generic_category()));
    return;
  }
  todo.push_back({top, ""});
  while (!todo.empty()) {
    Pending dir = std::move(todo.back());
    todo.pop_back();
    struct stat st {};
    if (::fstat(dir.fd, &st) != 0) {
      const int e = errno;
      ::close(dir.fd);
      unreadable(dir.rel, std::error_code(e, std::generic_category()));
      continue;
    }
    if (!seen.insert({st.st_dev, st.st_ino}).second) {
      // A link to a directory already walked is an entry of its own.
      ::close(dir.fd);
      // Strips the slash: "a/b/" is reported as "a/b". The export directory itself is the first
      // one inserted, so rel is not empty here.
      file(dir.rel.substr(0, dir.rel.size() - 1));
      continue;
    }
    DIR* d = ::fdopendir(dir.fd);
    if (d == nullptr) {
      const int e = errno;
      ::close(dir.fd);
      unreadable(dir.rel, std::error_code(e, std::generic_category()));
      continue;
    }
    for (;;) {
      // readdir() returns null both at the end and on an error; only errno, cleared first, tells
      // them apart.
      errno = 0;
      const dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) unreadable(dir.rel, std::error_code(errno, std::generic_category()));
        break;
      }
      const std::string name = ent->d_name;
      if (name == "." || name == "..") continue;
      const std::string rel = dir.rel + name;
      // Opening the entry as a directory is also the test of its kind: the error codes below sort
      // out the rest.
      const int sub = open_dir_at(::dirfd(d), name, follow_);
      if (sub >= 0) {
        todo.push_back({sub, rel + "/"});
      } else if (errno == ENOTDIR || errno == ELOOP || errno == ENOENT) {
        // A file, a link not followed, or a link that leads nowhere.
        file(rel);
      } else {
        unreadable(rel + "/", std::error_code(errno, std::generic_category()));
      }
    }
    ::closedir(d);
  }
}

}  // namespace tolvin::backup::account_export
