// The backup program's command line, key ranges and restore target: the
// guards that keep a restore off the live cell, and the restore tool run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tolvin/backup/backup.hpp"
#include "tolvin/core/clock.hpp"
#include "tolvin/core/error.hpp"
#include "tolvin/core/files.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/keyspace.hpp"
#include "tolvin/store/range.hpp"
#include "tolvin/store/scratch.hpp"

// Handed to posix_spawn, so that fdbrestore runs with this program's own environment.
extern char** environ;

namespace tolvin::backup {

using tolvin::Error;
using tolvin::store::Keyspace;
namespace fs = std::filesystem;

// The default is used only when the setting yields no value at all; whatever text it does yield is
// returned as it stands.
std::string env_or(const tolvin::core::settings::Text& setting, std::string_view def) {
  return tolvin::core::settings::text(setting).value_or(std::string(def));
}

// A clock set before 1970 gives 0 and not a huge number from the cast to unsigned.
uint64_t now_secs() {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return t.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

void write_atomic(const std::string& path, std::string_view bytes) {
  tolvin::core::write_atomic(path, bytes, false, 0644);
}

// An option on the command line wins over the setting, and the setting over the built-in path. The
// scratch cluster file is chosen in the same order.
std::string cell_cluster_file(const Settings& run) {
  if (auto v = run.cell_cluster_file) return *v;
  return env_or(tolvin::core::settings::kCellClusterFile, "/etc/quenlark/cell.cluster");
}

std::string scratch_cluster_file(const Settings& run) {
  if (auto v = run.scratch_cluster_file) return *v;
  return env_or(tolvin::core::settings::kScratchClusterFile, "/etc/foundationdb/fdb.cluster");
}

// ---- ranges

namespace {
// Needs a begin whose last byte is the NUL that ends a key part. Raising that byte to 0x01 gives
// the first key after everything under the prefix: for "ab\0" the range runs from "ab\0" up to,
// but not including, "ab\1", so "ab\0x" is inside and "abc" is not. An empty begin is not allowed,
// since back() needs a byte.
KeyRange raised(std::string begin) {
  std::string end = begin;
  end.back() = '\x01';
  return {std::move(begin), std::move(end)};
}
}  // namespace

KeyRange tenant_range(std::string_view tenant) { return raised(Keyspace::tenant_prefix(tenant)); }

// The NUL added here closes the account name, so that account "ann" does not take in the keys of
// "anna", and it is the byte that raised() turns into 0x01.
KeyRange account_range(std::string_view tenant, std::string_view account) {
  return raised(Keyspace::account(tenant, account) + std::string(1, '\0'));
}

// A range of exactly one key: nothing sorts between a key and the same key with a NUL added, and
// the end is left out.
KeyRange blob_data_range(const tolvin::store::Hash32& sha) {
  std::string begin = Keyspace::blob_data(sha);
  std::string end = begin + std::string(1, '\0');
  return {std::move(begin), std::move(end)};
}

// The hash is only filler to get a key built. The nine bytes kept stand before the range's end is
// formed, and raised() changes the last of them.
KeyRange blob_data_all_range() {
  tolvin::store::Hash32 zero{};
  return raised(Keyspace::blob_data(zero).substr(0, 9));
}

// Writes a key for the -k argument of fdbrestore, where a blank parts begin from end. Blanks,
// backslashes, control bytes and bytes from 0x80 up therefore come out as hex: the bytes "a b\0"
// become a\x20b\x00.
std::string escape_key(std::string_view key) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : key) {
    // The unsigned char keeps isalnum within the values it accepts, and the test against 0x80
    // shuts out letters that a locale may add.
    if (std::isalnum(c) != 0 && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c == '+' || c == '-' || c == '.' || c == '/' || c == '@' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  }
  return out;
}

// ---- cluster files

namespace {

// Opened without blocking and checked to be a regular file: a FIFO named as
// a cluster file is refused, not waited on. A cluster file is a line or two.
std::string read_text_file(const std::string& path) {
  try {
    return tolvin::core::read_named_file(path, 65536);
  } catch (const tolvin::Error& e) {
    throw Error(path + ": " + e.what());
  }
}

// The connection string: the first line that is neither blank nor a comment.
std::string connection_string(const std::string& cluster_file) {
  const std::string text = read_text_file(cluster_file);
  size_t at = 0;
  // The <= lets a text that ends in a newline, or an empty one, give one last empty line, which
  // then ends the loop at the npos test.
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    std::string_view line(text.data() + at, (nl == std::string::npos ? text.size() : nl) - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = tolvin::core::trim_unicode_ws(line);
    if (!line.empty() && line.front() != '#') return std::string(line);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  throw Error("cluster file has no connection string");
}

}  // namespace

// Returns the list sorted and without duplicates, which set_intersection in from_args relies on.
// From "d:i@h1:4500, h2:4500" it takes "h1:4500" and "h2:4500", as text, with no name lookup.
std::vector<std::string> coordinators(const std::string& cluster_file) {
  const std::string conn = connection_string(cluster_file);
  if (conn.starts_with("embedded:")) {
    // The embedded engine has no coordinators: its directory is the cell.
    const auto id = tolvin::fdb::cluster_identity(cluster_file);
    // Tagged, so that a directory is never taken for a network address when the two lists are
    // compared.
    return {"embedded:" + id.embedded_dir};
  }
  size_t at = conn.find('@');
  if (at == std::string::npos) throw Error("malformed connection string");
  std::string_view list(conn);
  list.remove_prefix(at + 1);
  // A second '@' ends the list, and what follows it is not read as coordinators.
  if (size_t more = list.find('@'); more != std::string_view::npos) list = list.substr(0, more);
  std::set<std::string> out;
  while (true) {
    // Without a comma find gives npos, and substr(0, npos) takes the rest as the last item. Empty
    // items, as in "a,,b", are dropped.
    size_t comma = list.find(',');
    std::string_view item = tolvin::core::trim_unicode_ws(list.substr(0, comma));
    if (!item.empty()) out.insert(std::string(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return {out.begin(), out.end()};
}

namespace {

// Paths compared component by component, so repeated or trailing separators
// make no second way of writing one path.
bool same_path_text(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& p) {
    std::vector<std::string> out;
    for (const auto& c : fs::path(p)) {
      std::string s = c.string();
      if (!s.empty()) out.push_back(s);
    }
    return out;
  };
  return parts(a) == parts(b);
}

// The same file however it is reached: links and relative parts resolved,
// hard links by their inode.
bool same_file(const std::string& a, const std::string& b) {
  // weakly_canonical also takes a path whose last parts do not exist, so two spellings of a file
  // not yet made can still match. equivalent() needs real files and is what finds hard links.
  std::error_code ec1, ec2;
  const fs::path ca = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  const fs::path cb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  if (!ec1 && !ec2 && ca == cb) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

const char* kSameFile = "restore target and source are the same cluster file";

[[noreturn]] void refuse_shared(const std::vector<std::string>& shared) {
  std::string joined;
  for (const auto& s : shared) joined += (joined.empty() ? "" : ",") + s;
  throw Error("REFUSING TO RESTORE: target cluster shares coordinators with the source cell (" + joined +
              "). A restore clears its target ranges; this would destroy live mailboxes.");
}

// A URL's user-info: what stands between "://" and "@" in its authority.
// A secret in the URL's user part. A key alone is how fdbrestore is told
// which entry of its credential file to use.
bool has_secret(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  // The authority is cut off first, so that an '@' or a colon in the path or the query is not read
  // as user-info.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = rest.rfind('@');
  return at != std::string_view::npos && rest.substr(0, at).find(':') != std::string_view::npos;
}

}  // namespace

// Every check must pass before a target is handed out, as callers go on to wipe and restore in the
// cluster it names. The checks run from path names, through coordinators as written and as
// resolved, to the role stored in the cluster itself, and the first that fails throws.
RestoreTarget RestoreTarget::from_args(const Settings& run) {
  RestoreTarget t;
  t.cell = cell_cluster_file(run);
  t.scratch = scratch_cluster_file(run);
  if (same_path_text(t.cell, t.scratch) || same_file(t.cell, t.scratch)) throw Error(kSameFile);

  const auto cell_coords = coordinators(t.cell);
  const auto scratch_coords = coordinators(t.scratch);
  std::vector<std::string> shared;
  std::set_intersection(cell_coords.begin(), cell_coords.end(), scratch_coords.begin(), scratch_coords.end(),
                        std::back_inserter(shared));
  // This catches two different files that name the same cluster; one common coordinator is enough
  // to refuse.
  if (!shared.empty()) refuse_shared(shared);
  // Names resolved to addresses and ":tls" dropped: two spellings of one
  // coordinator are one coordinator.
  const auto cell_id = tolvin::fdb::cluster_identity(t.cell);
  const auto scratch_id = tolvin::fdb::cluster_identity(t.scratch);
  if (cell_id.same_cell(scratch_id)) {
    shared.clear();
    // An embedded cell has a directory and no coordinators, so the directory is what the message
    // names.
    if (!cell_id.embedded_dir.empty()) {
      shared.push_back("embedded:" + cell_id.embedded_dir);
    } else {
      std::set_intersection(cell_id.coordinators.begin(), cell_id.coordinators.end(),
                            scratch_id.coordinators.begin(), scratch_id.coordinators.end(),
                            std::back_inserter(shared));
    }
    refuse_shared(shared);
  }

  // Checked for a secret here because restore() puts this URL among the arguments of a process,
  // where other users of the host can read it.
  t.backup_url = run.backup_url.value_or(env_or(tolvin::core::settings::kFdbBackupUrl, "file:///data/tolvin-backup/fdb"));
  if (has_secret(t.backup_url))
    throw Error(
        "the backup URL carries credentials; give them to fdbrestore in its own credential file, never on its "
        "command line");
  t.target_version = run.target_version;
  t.target_timestamp = run.target_timestamp;

  // Nothing is cleared in a cluster that has not been declared a scratch
  // cluster, whatever its cluster file looks like.
  tolvin::fdb::Database db = tolvin::fdb::Database::open(t.scratch);
  std::optional<std::string> role;
  // A marker that cannot be read stops the run, the same as a wrong one.
  try {
    role = tolvin::store::scratch::cluster_role(db);
  } catch (const tolvin::fdb::Error& e) {
    throw Error(std::string("cannot read the scratch marker of the restore target: ") + e.what());
  }
  // An unset role also differs from kScratch, so a cluster that nobody marked is refused.
  if (role != tolvin::store::scratch::kScratch)
    throw Error("REFUSING TO RESTORE: the target cluster is not marked as a scratch cluster (cluster-role " +
                (role ? tolvin::core::quoted(*role) : std::string("<unset>")) +
                "); run tolvin-mark-scratch against it first");
  return t;
}

// Must keep the order that restore() uses, a version before a timestamp, or the reports would name
// another point than the one restored.
std::string RestoreTarget::point() const {
  if (target_version) return std::to_string(*target_version);
  if (target_timestamp) return *target_timestamp;
  return "latest restorable";
}

// ---- the restore tool

std::string find_restore_tool() {
  // PATH is searched here, not by the spawn call, so that the file checked is the very path that
  // is run.
  const char* path = std::getenv("PATH");
  std::string_view list = path != nullptr ? path : "";
  while (true) {
    size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    // Only absolute entries: "" and relative ones mean the working directory.
    if (!dir.empty() && dir.front() == '/') {
      const std::string file = dir + "/fdbrestore";
      struct stat fst{};
      // stat follows links, so the type, the owner and the mode judged are those of the file that
      // would run.
      if (::stat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode) && ::access(file.c_str(), X_OK) == 0) {
        struct stat dst{};
        // The directory counts as much as the file: whoever can write to it can put another file
        // under the same name.
        if (::stat(dir.c_str(), &dst) != 0) throw Error("cannot inspect " + dir + ": " + std::strerror(errno));
        const uid_t me = ::geteuid();
        auto foreign = [&](const struct stat& s) {
          return (s.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (s.st_uid != 0 && s.st_uid != me);
        };
        // The first match decides. A tool that others may change throws, and later entries are not
        // tried in its place. Mode 0775 is refused for its group write bit, and 0755 owned by root
        // passes.
        if (foreign(fst) || foreign(dst))
          throw Error("refusing to run " + file +
                      ": it or its directory may be changed by another user (writable by group or others, or "
                      "owned by someone else)");
        return file;
      }
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  throw Error("fdbrestore was not found on the search path (PATH)");
}

namespace {

// Reads a wait status as waitpid fills it in, which is not the exit code itself. A child killed by
// signal 9 gives "signal: 9 (SIGKILL)".
std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    std::string s = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) s += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(status)) s += " (core dumped)";
    return s;
  }
  return "exit status: unknown";
}

// The error number is passed in, as errno may have changed by the time of the call and posix_spawn
// returns its error without setting errno.
[[noreturn]] void system_error(const std::string& what, int err) {
  throw Error(what + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")");
}

}  // namespace

// Runs fdbrestore to its end and returns the wall time it took. It clears nothing itself, so a
// caller wipes the ranges first. Any end other than exit status 0 throws with all that the tool
// printed.
std::chrono::nanoseconds RestoreTarget::restore(std::string_view tag, const std::vector<KeyRange>& ranges) const {
  // Without any -k fdbrestore would restore the whole backup and not some part of it.
  if (ranges.empty()) throw Error("refusing to run a restore with no key ranges");
  const std::string tool = find_restore_tool();
  // The arguments go to the tool as they are, with no shell between, so blanks and quotes in them
  // need no quoting. --waitfordone keeps the tool running until the restore has ended, which makes
  // the exit status and the time measured mean something.
  std::vector<std::string> argv{tool, "start", "-r", backup_url, "--dest-cluster-file", scratch, "-t",
                                std::string(tag), "--waitfordone"};
  if (target_version) {
    argv.insert(argv.end(), {"-v", std::to_string(*target_version)});
  } else if (target_timestamp) {
    // A timestamp is turned into a version with the help of the cluster the backup was taken from,
    // so the live cell's file is passed along here and in no other case.
    argv.insert(argv.end(), {"--timestamp", *target_timestamp, "--orig-cluster-file", cell});
  }
  // Each range is one argument that holds both keys, parted by a blank.
  for (const auto& r : ranges) argv.insert(argv.end(), {"-k", escape_key(r.begin) + " " + escape_key(r.end)});

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) system_error("cannot start fdbrestore", errno);
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Kept before the two closes, which may overwrite errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    system_error("cannot start fdbrestore", e);
  }
  // The copies on 1 and 2 lose the close-on-exec flag and live on in the tool; the four pipe ends
  // themselves close there. The tool reads nothing from this program's input.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  // These pointers reach into argv's strings, so argv must not change between here and the spawn.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &fa, nullptr, args.data(), environ);
  // The write ends have to be closed in this process too, or the reads below would never see the
  // end of the output and the loop would not finish.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    system_error("cannot start " + tool, rc);
  }
  std::string captured[2];
  // Both pipes are drained together. Read one after the other, the tool could fill the one not
  // being read and block, while this side waits on the first.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, a hang-up included, because output may still be waiting and the
      // read returns 0 once it is used up.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        captured[i].append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll passes over negative descriptors, so a finished pipe stays in its slot and
        // captured[i] still matches fds[i].
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  // Comes after the pipes are drained, since waiting first could hang on a tool blocked in a
  // write. A wait broken by a signal is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  throw Error("fdbrestore failed (" + status_text(status) + "): " + tolvin::core::utf8_lossy(captured[0]) +
              tolvin::core::utf8_lossy(captured[1]));
}

// ---- scratch cluster work

void wipe(tolvin::fdb::Database& db, const KeyRange& range) {
  // The begin key is cleared and the end key is not, the same half-open reading that the range
  // builders above assume.
  tolvin::fdb::run(db, [&](tolvin::fdb::Transaction& tx) { tx.clear_range(range.begin, range.end); });
}

uint64_t count_keys(tolvin::fdb::Database& db, const KeyRange& range) {
  // Every reply to the end of the range: one reply is only its first batch.
  uint64_t n = 0;
  tolvin::store::scan_rows(db, range.begin, range.end, [&](const tolvin::fdb::KeyValue&) { ++n; });
  return n;
}

// A key that is absent gives nullopt, which differs from a key with an empty value.
std::optional<std::string> get_raw(tolvin::fdb::Database& db, std::string_view key) {
  return tolvin::fdb::read(db, [&](tolvin::fdb::Transaction& tx) { return tx.get(key).get(); });
}

}  // namespace tolvin::backup
