// Which cell a program opens: the cluster file rules shared by every program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/backend.hpp"
#include "client/capi.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/settings.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEmbeddedPrefix = "embedded:";

// A cluster file is a line or two; a bigger one is not a cluster file.
constexpr size_t kMaxClusterFileBytes = 65536;

// `origin` says where the path came from, for messages ("" when given directly).
std::string read_cluster_file(const std::string& path, const std::string& origin) {
  try {
    return core::read_named_file(path, kMaxClusterFileBytes);
  } catch (const tolvin::Error& e) {
    throw OpenError("Cannot read the cluster file " + path + origin + ": " + e.what());
  }
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::status(p, ec).type() != fs::file_type::not_found;
}

// The directory an "embedded:" cluster file names (relative to the file's
// folder), or nullopt for a FoundationDB cluster file.
std::optional<fs::path> embedded_dir(const std::string& path, std::string_view text) {
  if (text.substr(0, kEmbeddedPrefix.size()) != kEmbeddedPrefix) return std::nullopt;
  std::string_view dir = core::trim_unicode_ws(text.substr(kEmbeddedPrefix.size()));
  if (dir.empty()) throw OpenError("The cluster file " + path + " names no directory after \"embedded:\"");
  fs::path where(std::string{dir});
  if (where.is_relative()) where = fs::absolute(fs::path(path)).parent_path() / where;
  return where.lexically_normal();
}

Database open_cluster_file(const std::string& path, const std::string& origin = "") {
  std::string content = read_cluster_file(path, origin);
  std::string_view text = core::trim_unicode_ws(content);
  if (auto dir = embedded_dir(path, text)) {
    const std::string cell = dir->string();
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

// "host:port" of one coordinator with the host resolved; the host as written
// (lower case) when it does not resolve.
std::vector<std::string> resolve_coordinator(std::string_view item) {
  // A trailing ":tls" marks the connection, not the address.
  if (item.ends_with(":tls")) item.remove_suffix(4);
  std::string host, port;
  if (!item.empty() && item.front() == '[') {
    size_t close = item.find(']');
    if (close == std::string_view::npos) return {std::string(item)};
    host = std::string(item.substr(1, close - 1));
    if (close + 1 < item.size() && item[close + 1] == ':') port = std::string(item.substr(close + 2));
  } else {
    size_t colon = item.rfind(':');
    host = std::string(item.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(item.substr(colon + 1));
  }
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) == 0) {
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {};
      const void* where = a->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
      if (inet_ntop(a->ai_family, where, buf, sizeof buf) != nullptr) out.push_back(std::string(buf) + ":" + port);
    }
    freeaddrinfo(found);
  }
  if (out.empty()) out.push_back(host + ":" + port);
  return out;
}

std::string default_embedded_cell() {
  if (auto data = core::settings::text(core::settings::kDataDir)) return *data + "/cell";
  std::optional<std::string> home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = h;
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

bool ClusterIdentity::same_cell(const ClusterIdentity& other) const {
  if (!embedded_dir.empty() || !other.embedded_dir.empty()) return embedded_dir == other.embedded_dir;
  for (const auto& c : coordinators)
    if (std::binary_search(other.coordinators.begin(), other.coordinators.end(), c)) return true;
  return false;
}

ClusterIdentity cluster_identity(const std::string& cluster_file) {
  std::string content = read_cluster_file(cluster_file, "");
  std::string_view text = core::trim_unicode_ws(content);
  ClusterIdentity id;
  if (auto dir = embedded_dir(cluster_file, text)) {
    // The engine creates a missing directory; the parts that exist are resolved.
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(*dir, ec);
    id.embedded_dir = (ec ? *dir : canonical).lexically_normal().string();
    while (id.embedded_dir.size() > 1 && id.embedded_dir.back() == '/') id.embedded_dir.pop_back();
    return id;
  }
  if (text.empty()) throw OpenError("The cluster file " + cluster_file + " is empty");
  // description:id@coordinator,coordinator,...
  size_t at = text.find('@');
  if (at == std::string_view::npos) throw OpenError("The cluster file " + cluster_file + " names no coordinators");
  std::string_view list = text.substr(at + 1);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = core::trim_unicode_ws(list.substr(0, comma));
    if (!item.empty())
      for (auto& c : resolve_coordinator(item)) id.coordinators.push_back(std::move(c));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  std::sort(id.coordinators.begin(), id.coordinators.end());
  id.coordinators.erase(std::unique(id.coordinators.begin(), id.coordinators.end()), id.coordinators.end());
  if (id.coordinators.empty())
    throw OpenError("The cluster file " + cluster_file + " names no coordinators");
  return id;
}

Database Database::open(const std::string& cluster_file) {
  if (cluster_file.empty()) throw OpenError("No cluster file is named: the path is empty");
  return open_cluster_file(cluster_file);
}

namespace {

// Where the default cell is, as the client's own search finds it. A variable
// that names a file is final: an unreadable one is an error, never a reason
// to look elsewhere.
struct DefaultCell {
  std::string cluster_file, origin;  // empty: none found
  std::string embedded_dir;          // no cluster file and no client library
};

DefaultCell default_cell() {
  if (auto named = core::settings::text(core::settings::kClusterFile))
    return {*named, " (named by FDB_CLUSTER_FILE)", ""};
  std::error_code ec;
  fs::path local = fs::absolute("fdb.cluster", ec);
  if (!ec && present(local)) return {local.string(), "", ""};
  const std::string system = "/etc/foundationdb/fdb.cluster";
  if (present(system)) return {system, "", ""};
  if (client::library().state == client::Library::State::Absent) return {"", "", default_embedded_cell()};
  return {};
}

}  // namespace

void check_default_cell_settings() { (void)default_cell(); }

Database Database::open() {
  const DefaultCell cell = default_cell();
  if (!cell.cluster_file.empty()) return open_cluster_file(cell.cluster_file, cell.origin);
  if (!cell.embedded_dir.empty()) return Database::open_embedded(cell.embedded_dir);
  // The client looks for itself and reports what it finds (or does not).
  return Database(client::open_database(nullptr), Backend::FoundationDB);
}

}  // namespace tolvin::fdb
