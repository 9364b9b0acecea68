#include "cell_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "tolvin/core/program.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::fdb {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// Named as the engine names them.
constexpr const char* kFiles[] = {"cell.sqlite", "cell.shared"};

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// mkdir -p, the folders it makes 0700. False when one is missing afterwards.
bool make_folders(const std::filesystem::path& dir) {
  std::filesystem::path part;
  for (const auto& piece : dir.lexically_normal()) {
    part /= piece;
    if (::mkdir(part.c_str(), kFolderMode) == 0) {
      ::chmod(part.c_str(), kFolderMode);  // the umask may have taken bits
    } else if (errno != EEXIST) {
      return false;
    }
  }
  return true;
}

}  // namespace

void prepare_private_cell(const std::string& dir) {
  if (dir.empty()) return;  // refused by the open; never the current folder's files
  struct stat st {};
  const bool existed = ::stat(dir.c_str(), &st) == 0;
  // Failures are left to the engine's own open, which names them.
  if (!existed && !make_folders(dir)) return;
  bool readable_file = false;
  for (const char* name : kFiles) {
    const std::string path = (std::filesystem::path(dir) / name).string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kFileMode);
      ::close(fd);
      continue;
    }
    struct stat f {};
    if (::stat(path.c_str(), &f) == 0 && (f.st_mode & (S_IRGRP | S_IROTH)) != 0) readable_file = true;
  }
  // Others reach the cell's rows when they may enter its folder and read a
  // file in it. Said once, however often the process opens the cell.
  if (!existed || !S_ISDIR(st.st_mode) || (st.st_mode & (S_IXGRP | S_IXOTH)) == 0 || !readable_file) return;
  static std::mutex mu;
  static std::set<std::string> warned;
  std::lock_guard lock(mu);
  if (warned.insert(dir).second)
    core::warning("the embedded cell " + core::quoted(dir) + " can be read by other users (mode " +
                  mode_text(st.st_mode) + "); allow only its owner: chmod -R go= " + core::quoted(dir));
}

}  // namespace tolvin::fdb
