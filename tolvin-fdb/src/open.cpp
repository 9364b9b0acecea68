// Which cell a program opens: the cluster file rules shared by every program.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "client/backend.hpp"
#include "client/capi.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmbeddedPrefix = "embedded:";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// `origin` says where the path came from, for messages ("" when given directly).
std::string read_cluster_file(const std::string& path, const std::string& origin) {
  auto fail = [&](int err) -> OpenError {
    return OpenError("Cannot read the cluster file " + path + origin + ": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw fail(err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec).type() != fs::file_type::not_found;
}

Database open_cluster_file(const std::string& path, const std::string& origin = "") {
  std::string content = read_cluster_file(path, origin);
  std::string_view text = core::trim_unicode_ws(content);
  if (text.substr(0, kEmbeddedPrefix.size()) == kEmbeddedPrefix) {
    std::string_view dir = core::trim_unicode_ws(text.substr(kEmbeddedPrefix.size()));
    if (dir.empty())
      throw OpenError("The cluster file " + path + " names no directory after \"embedded:\"");
    fs::path where(std::string{dir});
    if (where.is_relative()) where = fs::absolute(fs::path(path)).parent_path() / where;
    const std::string cell = where.lexically_normal().string();
    // A named cell must be there already: a mistyped path would otherwise be
    // a new, empty cell that writes land in unnoticed. Only the default cell
    // is made on first use.
    std::error_code ec;
    if (!fs::is_directory(cell, ec))
      throw OpenError("The cluster file " + path + " names the embedded cell " + cell +
                      (present(cell) ? ", which is not a directory" : ", which does not exist"));
    return Database::open_embedded(cell);
  }
  if (text.empty()) throw OpenError("The cluster file " + path + origin + " is empty");
  return Database(client::open_database(&path), Backend::FoundationDB);
}

std::string default_embedded_cell() {
  if (auto data = env("TOLVIN_DATA_DIR")) return *data + "/cell";
  std::optional<std::string> home = env("HOME");
  if (!home) {
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir)
      home = pw->pw_dir;
  }
  if (!home)
    throw OpenError(
        "Cannot place the default embedded cell: neither TOLVIN_DATA_DIR nor HOME is set");
  return *home + "/.local/share/tolvin/cell";
}

}  // namespace

Database Database::open(const std::string& cluster_file) {
  if (!cluster_file.empty()) return open_cluster_file(cluster_file);

  // The client's default search. A variable that names a file is final: an
  // unreadable one is an error, never a reason to look elsewhere.
  if (auto named = env("FDB_CLUSTER_FILE")) return open_cluster_file(*named, " (named by FDB_CLUSTER_FILE)");
  std::error_code ec;
  fs::path local = fs::absolute("fdb.cluster", ec);
  if (!ec && present(local)) return open_cluster_file(local.string());
  const std::string system = "/etc/foundationdb/fdb.cluster";
  if (present(system)) return open_cluster_file(system);

  if (client::library().state == client::Library::State::Absent)
    return Database::open_embedded(default_embedded_cell());
  // The client looks for itself and reports what it finds (or does not).
  return Database(client::open_database(nullptr), Backend::FoundationDB);
}

}  // namespace tolvin::fdb
