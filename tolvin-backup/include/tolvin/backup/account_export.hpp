#pragma once
// One account's data written out of the cell into a new, self-checking
// directory (mail, calendars, contacts, Sieve scripts, an account
// description and a manifest of every file's size and SHA-256), and the check
// of such a directory against the store as it is now.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "tolvin/admin/provision/registry.hpp"
#include "tolvin/store/store.hpp"

namespace tolvin::backup::account_export {

// The format id a manifest carries.
inline constexpr std::string_view kFormat = "quenlark-account-export/1";
// Mailboxes an export takes at most; an account with more is refused, not cut.
inline constexpr uint64_t kMailboxLimit = 100000;

// ---- names and digests

// One path component for a stored name: letters, digits, "+", "-", "@", "_"
// and (not first) "." are kept, every other byte becomes "%XX" (upper-case
// hex); "" gives "_empty", and the name "_empty" itself "%5Fempty", so that
// every component decodes back to exactly one name.
std::string safe(std::string_view name);
// The component of a named Sieve script: safe() of the name, except that a
// script named "active" becomes "%61ctive", which leaves sieve/active.sieve
// to the single Sieve record.
std::string script_component(std::string_view name);
// The SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha_hex(std::string_view bytes);
// Whole seconds since the epoch as decimal text; "0" before it.
std::string chrono_now();

// ---- the directory

struct FileEntry {
  uint64_t bytes = 0;
  std::string sha256;
  bool operator==(const FileEntry&) const = default;
};
// Relative path -> entry; std::map keeps the paths in byte order.
using FileIndex = std::map<std::string, FileEntry>;

// An export directory held open by its descriptor: every file and directory
// below it is made relative to that descriptor, and none that exists already
// (a planted file or link included) is ever followed, opened or truncated.
// Failures throw std::system_error.
class ExportDir {
 public:
  // Makes the directory: its missing parents (0777 before the umask), then
  // the directory itself with mkdir 0700, failing when anything is there
  // already; then makes sure it is a directory of this user with mode 0700.
  static ExportDir create(const std::string& path);
  // An existing export directory, to read back. Its reads follow links: an
  // export moved to another volume and linked back is still the export.
  static ExportDir open_existing(const std::string& path);
  ExportDir(ExportDir&& other) noexcept;
  ExportDir& operator=(ExportDir&&) = delete;
  ~ExportDir();

  // Writes a new file (mode 0600) at the relative path ("/"-separated
  // components), making the directories it needs (0700), and enters its
  // length and digest in the index under that path. `sha` is the bytes'
  // digest when the caller already has it; empty, it is computed here.
  void write_file(std::string_view rel, std::string_view bytes, FileIndex& index, std::string_view sha = {}) const;
  // The same without an index entry (the manifest).
  void write_new(std::string_view rel, std::string_view bytes) const;
  // A file's whole content; links are followed only in a directory opened
  // to read back.
  std::string read(std::string_view rel) const;
  // The SHA-256 hex of a file's content, read in pieces.
  std::string digest(std::string_view rel) const;
  // Every entry below the directory that is not itself a directory, as a
  // relative path, in no set order; links are followed as reads follow them,
  // each directory visited once. A directory that cannot be read is handed
  // to `unreadable` with the system's error instead.
  void each_file(const std::function<void(const std::string& rel)>& file,
                 const std::function<void(const std::string& rel, const std::error_code& error)>& unreadable) const;

 private:
  ExportDir(int fd, bool follow) : fd_(fd), follow_(follow) {}
  // The descriptor of the directory that holds the path's last component
  // (made when `make` is set), and that component.
  int parent_of(std::string_view rel, bool make, std::string_view* leaf) const;
  int open_leaf(std::string_view rel, int flags) const;

  int fd_ = -1;
  bool follow_ = false;
  // The last parent directory used, kept open: files of one mailbox follow
  // each other.
  mutable std::string cached_rel_;
  mutable int cached_fd_ = -1;
};

// ---- the runs

// Where a run's lines go, and how many mailboxes it takes.
struct RunContext {
  const tolvin::store::Store& store;
  const tolvin::admin::ProvisionRegistry& registry;
  const tolvin::admin::provision::AccountRecord& account;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  uint64_t mailbox_limit = kMailboxLimit;
};

// Writes the export into `path`, which must not exist: the progress and the
// closing lines on `out`, a failure on `err`. 0 when the export was written
// completely (manifest.json last), 1 otherwise.
int export_account(const RunContext& ctx, const std::string& path);

// Checks the export in `dir` against the store and its manifest: 0 and PASS
// when every stored message and calendar or contact object is in it byte for
// byte, every file the manifest lists matches its digest and no other file is
// there; 1 and the discrepancies (the first 50 of them) otherwise, or when the
// manifest cannot be read, names another account or has no file index.
int verify_export(const RunContext& ctx, const std::string& dir);

}  // namespace tolvin::backup::account_export
