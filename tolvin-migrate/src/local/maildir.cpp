/*
 * Reads a Maildir++ tree as a migration source, where the root itself is the inbox and each
 * further folder is a dot-prefixed directory beside its cur/ and new/. Opening checks the root and
 * turns away a nested layout before a source object exists. After that, folders() gives names
 * without their leading dot, messages() turns such a name back into a directory and scans cur/ and
 * then new/, and read() loads the file that a message's locator points at. Flags and dates are
 * taken from file names, with the modification time standing in for a missing date. The calls
 * share the root path and look at the disk afresh.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "local/fs.hpp"
#include "tolvin/core/numbers.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/migrate/error.hpp"
#include "tolvin/migrate/local_source.hpp"

namespace tolvin::migrate {

// The text is copied into a string at once, because strerror may reuse its buffer on a later call.
std::string os_error_text(int err) { return std::strerror(err); }

ListItem LocalFolder::as_list_item() const { return ListItem{attributes, name, delimiter}; }

namespace maildir {
namespace {

// Uses lstat, so a link to a directory counts as no directory. A failing lstat, for example on a
// missing path, also answers false.
bool is_dir_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Matches whole names, case included. Without this test these files would pass as messages if they
// lay in cur/ or new/.
bool bookkeeping(std::string_view name) {
  for (std::string_view b : {"maildirsize", "maildirfolder", "dovecot-uidlist", "dovecot-keywords",
                             "courierimapuiddb", "courierimapkeywords"})
    if (name == b) return true;
  return false;
}

}  // namespace

// A missing tmp/ does not matter. A cur or new that is a link fails the test.
bool is_maildir(const std::string& dir) { return is_dir_nofollow(dir + "/cur") && is_dir_nofollow(dir + "/new"); }

// Looks one level below the root. Dot entries are skipped because they are Maildir++ folders, and
// cur, new and tmp because they belong to the root; any other real directory that is itself a
// maildir makes this throw.
void refuse_nested_layout(const std::string& root) {
  std::vector<std::string> nested;
  for (const std::string& name : local::list_dir(root)) {
    if (name.empty() || name[0] == '.' || name == "cur" || name == "new" || name == "tmp") continue;
    const std::string path = root + "/" + name;
    if (is_dir_nofollow(path) && is_maildir(path)) nested.push_back(name);
  }
  if (nested.empty()) return;
  // Directory order is arbitrary, so sorting makes the error text the same on every run and fixes
  // which ten names it shows.
  std::sort(nested.begin(), nested.end());
  const char* verb = nested.size() == 1 ? "is" : "are";
  if (nested.size() > 10) nested.resize(10);
  std::string names;
  for (const std::string& n : nested) names += (names.empty() ? "" : ", ") + n;
  throw MigrateError::config(fmt::format(
      "{} looks like the NESTED-DIRECTORY maildir layout, which this importer deliberately does not read: {} {} a "
      "maildir but {} not dot-prefixed. Only Maildir++ (flat, dot-prefixed folders such as .Sent and .Sent.2002) is "
      "supported, because the two layouts disagree about whether a plain subdirectory holding cur/ is a folder or a "
      "stray copy, and guessing gets one of them silently wrong. Convert the tree to Maildir++ first, or migrate over "
      "IMAP instead.",
      root, names, verb, verb));
}

// Maps a folder name to its directory relative to the root: INBOX gives an empty string, meaning
// the root itself, and "Sent.2002" gives ".Sent.2002". Slashes, backslashes and NUL bytes are
// refused, which keeps the result a single path component.
std::string folder_dir(std::string_view name) {
  if (name == "INBOX") return {};
  // The length 3 is passed explicitly because the set contains a NUL, at which a plain C string
  // would end.
  bool bad = name.empty() || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (!bad) {
    size_t start = 0;
    while (true) {
      size_t dot = name.find('.', start);
      // A segment that ends where it starts is empty. In "a..b" the second search starts at 2 and
      // finds a dot at 2; in "a." it starts at 2, which is also the size. Both are refused.
      if ((dot == std::string_view::npos ? name.size() : dot) == start) bad = true;
      if (dot == std::string_view::npos || bad) break;
      start = dot + 1;
    }
  }
  if (bad) throw MigrateError::config("refusing unusable maildir folder name " + core::quoted(name));
  return "." + std::string(name);
}

// Cuts at the first colon: "12.x:2,S" gives "12.x" and "2,S". With no colon the info is nullopt,
// which is distinct from the empty info of a name that ends in a colon.
SplitName split_name(std::string_view name) {
  size_t colon = name.find(':');
  if (colon == std::string_view::npos) return {std::string(name), std::nullopt};
  return {std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

// Understands just the info form that begins with "2,"; anything else gives no flags. Repeated
// letters count once and unknown letters are passed over, so "2,FSS" gives \Flagged and \Seen.
std::vector<std::string> flags_from_info(std::string_view info) {
  std::vector<std::string> out;
  if (info.substr(0, 2) != "2,") return out;
  std::string seen;
  for (char c : info.substr(2)) {
    if (seen.find(c) != std::string::npos) continue;
    seen += c;
    switch (c) {
      case 'D': out.emplace_back("\\Draft"); break;
      case 'F': out.emplace_back("\\Flagged"); break;
      case 'P': out.emplace_back("$Forwarded"); break;
      case 'R': out.emplace_back("\\Answered"); break;
      case 'S': out.emplace_back("\\Seen"); break;
      case 'T': out.emplace_back("\\Deleted"); break;
      default: break;
    }
  }
  return out;
}

// Parses the part before the first dot, or the whole name if it has none. Zero, negative numbers
// and values after the last second of 2099 UTC give nullopt, and the caller then falls back to the
// modification time.
std::optional<int64_t> time_from_name(std::string_view unique) {
  auto v = core::parse_i64(unique.substr(0, unique.find('.')));
  if (!v || *v < 1 || *v > 4102444799) return std::nullopt;
  return v;
}

namespace {

// Whole seconds since the epoch, fractions dropped towards zero.
int64_t mtime_secs(const struct stat& st) {
  int64_t s = st.st_mtim.tv_sec;
  // The nanoseconds count forward from tv_sec, so 1.5 seconds before the epoch is stored as -2 and
  // 500000000. Adding one gives -1, the value nearer zero.
  if (s < 0 && st.st_mtim.tv_nsec > 0) ++s;
  return s;
}

// One of cur/ and new/ of a folder directory (opened without following
// links); a subdirectory that does not exist adds nothing.
void scan_dir(int folder_fd, const std::string& folder_path, const char* sub, bool with_info,
              std::vector<LocalMessage>& out) {
  const std::string dir_path = folder_path + "/" + sub;
  // Opened relative to the folder's descriptor, so the scan stays in the directory the caller
  // opened even if its path is renamed meanwhile.
  local::Fd fd(::openat(folder_fd, sub, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    throw MigrateError::source(fmt::format("reading {}: {}", dir_path, os_error_text(errno)));
  }
  for (const std::string& raw : local::list_dir_fd(fd.get(), dir_path)) {
    if (raw.empty() || raw[0] == '.' || bookkeeping(raw)) continue;
    struct stat st {};
    // An entry that vanished since the listing, or that is a link, directory or other special
    // file, is skipped without an error.
    if (::fstatat(fd.get(), raw.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // The key and flags come from the UTF-8 form of the name, while the locator below keeps the
    // raw bytes, which are needed to open the file again.
    SplitName split = split_name(core::utf8_lossy(raw));
    LocalMessage m;
    // In new/ the info part sets no flags, but it is still cut off the key.
    if (with_info && split.info) m.flags = flags_from_info(*split.info);
    m.internal_date = time_from_name(split.unique);
    if (!m.internal_date) m.internal_date = mtime_secs(st);
    m.key = std::move(split.unique);
    m.locator.kind = Locator::Kind::File;
    m.locator.path = std::make_shared<const std::string>(dir_path + "/" + raw);
    m.size = static_cast<uint64_t>(st.st_size);
    out.push_back(std::move(m));
    // The vector is shared by the cur/ and new/ scans, so the limit applies to the folder as a
    // whole.
    if (out.size() > kMaxMessages)
      throw MigrateError::source(fmt::format("maildir folder {} holds more than {} messages", folder_path, kMaxMessages));
  }
}

}  // namespace
}  // namespace maildir

std::shared_ptr<MaildirSource> MaildirSource::open(std::string root) {
  struct stat st {};
  // stat follows links, so the root itself may be a link to a directory, unlike the folders below
  // it.
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw MigrateError::config(fmt::format("maildir source {} is not a directory", root));
  if (!maildir::is_maildir(root))
    throw MigrateError::config(fmt::format("{} is not a maildir: it has no cur/ and new/ subdirectories", root));
  maildir::refuse_nested_layout(root);
  return std::shared_ptr<MaildirSource>(new MaildirSource(std::move(root)));
}

std::vector<LocalFolder> MaildirSource::folders() const {
  std::vector<std::string> names;
  for (const std::string& entry : local::list_dir(root_)) {
    // Drops "." by its length and ".." by name, along with entries that have no leading dot.
    if (entry.size() < 2 || entry[0] != '.' || entry == "..") continue;
    const std::string path = root_ + "/" + entry;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !maildir::is_maildir(path)) continue;
    names.push_back(entry.substr(1));
  }
  std::sort(names.begin(), names.end());
  if (names.size() > maildir::kMaxFolders)
    throw MigrateError::source(fmt::format("maildir holds more than {} folders", maildir::kMaxFolders));
  std::vector<LocalFolder> out;
  // INBOX stands first, ahead of the sorted names, and is not counted against the folder limit.
  out.push_back(LocalFolder{"INBOX", {}, "."});
  for (std::string& n : names) out.push_back(LocalFolder{std::move(n), {}, "."});
  return out;
}

std::vector<LocalMessage> MaildirSource::messages(std::string_view folder) const {
  const std::string rel = maildir::folder_dir(folder);
  const std::string dir = rel.empty() ? root_ : root_ + "/" + rel;
  // The folder's own directory is not followed through a link either: a
  // link planted after the listing leads nowhere.
  local::Fd fd(rel.empty() ? ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                           : local::open_under(root_, rel, O_RDONLY | O_DIRECTORY));
  std::vector<LocalMessage> out;
  // Gone since the listing: like a missing cur/ and new/, it adds nothing.
  if (!fd && errno == ENOENT && !rel.empty()) return out;
  if (!fd) throw MigrateError::source(fmt::format("reading {}: {}", dir, os_error_text(errno)));
  maildir::scan_dir(fd.get(), dir, "cur", true, out);
  maildir::scan_dir(fd.get(), dir, "new", false, out);
  // Sorting by key makes the order independent of the directory listing and puts equal keys side
  // by side, so the loop below also finds a name present in both cur/ and new/.
  std::stable_sort(out.begin(), out.end(), [](const LocalMessage& a, const LocalMessage& b) { return a.key < b.key; });
  for (size_t i = 1; i < out.size(); ++i)
    if (out[i].key == out[i - 1].key)
      throw MigrateError::source(fmt::format(
          "maildir folder {} has two messages with the unique name {}; the maildir spec forbids this and a resume "
          "mark cannot tell them apart",
          folder, core::quoted(out[i].key)));
  return out;
}

std::string MaildirSource::read(const LocalMessage& message) const {
  if (message.locator.kind != Locator::Kind::File) throw MigrateError::config("maildir messages are whole files");
  const std::string& path = *message.locator.path;
  // Opened step by step below the root, no step through a link, so that a
  // message file swapped for a link after the listing is not followed.
  std::string_view rel = path;
  local::Fd fd;
  // The slash test matters: with root "/m", the path "/mail/x" shares the prefix but lies
  // elsewhere, while "/m/cur/1.a" leaves "cur/1.a" to open below the root.
  if (path.size() > root_.size() + 1 && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/') {
    rel.remove_prefix(root_.size() + 1);
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the file's place.
    fd = local::Fd(local::open_under(root_, rel, O_RDONLY | O_NONBLOCK));
  } else {
    fd = local::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) throw MigrateError::source(fmt::format("reading {}: {}", path, os_error_text(errno)));
  std::string out;
  if (auto err = local::read_regular_file(fd.get(), out))
    throw MigrateError::source(fmt::format("reading {}: {}", path, *err));
  return out;
}

}  // namespace tolvin::migrate
