#pragma once
// On-disk mail sources: a Maildir++ tree, one mbox file or a directory of
// mbox files, seen through one interface. A source holds only its settings;
// every listing scans the files again and every read opens them again, so
// one source is shared by any number of threads without locking.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/migrate/imap_parser.hpp"

namespace tolvin::migrate {

struct LocalFolder {
  std::string name;                      // as the source spells it; the argument of messages()
  std::vector<std::string> attributes;   // always empty
  std::optional<std::string> delimiter;  // "." for Maildir++, none for mbox

  // The folder as the folder planning sees a listed IMAP folder.
  ListItem as_list_item() const;
  bool operator==(const LocalFolder&) const = default;
};

// Where a message's bytes are: a whole file (Maildir) or a byte range of a
// file (mbox). The path is shared by every message of an mbox file.
struct Locator {
  enum class Kind { File, Range };
  Kind kind = Kind::File;
  std::shared_ptr<const std::string> path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct LocalMessage {
  std::optional<int64_t> internal_date;  // Unix seconds; none when the source gives no date
  std::string key;                       // unique in its folder, stable between runs
  std::vector<std::string> flags;        // in source order, without repeats
  Locator locator;
  uint64_t size = 0;  // the length read() returns
};

class LocalMailSource {
 public:
  virtual ~LocalMailSource() = default;
  // "maildir" or "mbox".
  virtual std::string_view kind() const = 0;
  virtual std::vector<LocalFolder> folders() const = 0;
  virtual std::vector<LocalMessage> messages(std::string_view folder) const = 0;
  virtual std::string read(const LocalMessage& message) const = 0;
};

using SharedSource = std::shared_ptr<const LocalMailSource>;

// The system's words for an errno value: "No such file or directory".
std::string os_error_text(int err);

// ---------------------------------------------------------------- Maildir++

class MaildirSource final : public LocalMailSource {
 public:
  // Config errors: the root is not a directory, has no cur/ and new/, or is
  // laid out as nested directories.
  static std::shared_ptr<MaildirSource> open(std::string root);

  std::string_view kind() const override { return "maildir"; }
  std::vector<LocalFolder> folders() const override;
  std::vector<LocalMessage> messages(std::string_view folder) const override;
  std::string read(const LocalMessage& message) const override;

  const std::string& root() const { return root_; }

 private:
  explicit MaildirSource(std::string root) : root_(std::move(root)) {}
  std::string root_;
};

namespace maildir {

inline constexpr size_t kMaxFolders = 10000;
inline constexpr size_t kMaxMessages = 5000000;

// cur/ and new/ are directories of their own: a symbolic link to a directory
// does not count, so a tree cannot pull in another maildir through a link.
bool is_maildir(const std::string& dir);
// Throws the nested-layout refusal when a plain subdirectory of the root is
// a maildir.
void refuse_nested_layout(const std::string& root);
// The directory of a folder, relative to the root ("" for INBOX, ".NAME");
// Config for an unusable name.
std::string folder_dir(std::string_view name);

struct SplitName {
  std::string unique;
  std::optional<std::string> info;
};
// At the first ":".
SplitName split_name(std::string_view name);
// "2," followed by the letters D F P R S T, each once, in the order given.
std::vector<std::string> flags_from_info(std::string_view info);
// The seconds before the first "." when they lie in 1..=4102444799.
std::optional<int64_t> time_from_name(std::string_view unique);

}  // namespace maildir

// ---------------------------------------------------------------- mbox

enum class MboxVariant { Auto, Mboxo, Mboxrd, Mboxcl, Mboxcl2 };

namespace mbox {

inline constexpr uint64_t kMaxMessages = 5000000;
inline constexpr uint64_t kMaxMessageBytes = 268435456;
inline constexpr size_t kMaxFindings = 1000;
inline constexpr size_t kLineKeep = 65536;

// Trimmed, ASCII lower-cased, one of the five names; nothing otherwise.
std::optional<MboxVariant> parse_variant(std::string_view text);

// A line that can be read two ways.
struct Finding {
  enum class Kind {
    EscapedFrom = 0,    // ">From " (one or more ">")
    UnescapedFrom = 1,  // "From " after a line that is not blank
    LongBody = 2,       // the body runs more than 2 bytes past its Content-Length
    ShortBody = 3,      // the body ends more than 2 bytes before its Content-Length
  };
  Kind kind = Kind::EscapedFrom;
  uint64_t offset = 0;    // of the line, or of the message
  uint64_t declared = 0;  // Content-Length (body kinds)
  uint64_t scanned = 0;   // the body length found (body kinds)
  bool operator==(const Finding&) const = default;
};

// One message as the scan found it.
struct Record {
  uint64_t offset = 0;  // first byte after the "From " line
  uint64_t length = 0;
  std::optional<int64_t> date;  // from the postmark
};

struct Scan {
  std::vector<Record> records;
  std::vector<Finding> findings;  // the first kMaxFindings, in file order
};

// Scans an opened file from its start; the variant decides only whether
// bodies shorter than their Content-Length are findings. Source errors:
// "reading mbox: ..." and the message-count limit.
Scan scan_fd(int fd, MboxVariant variant);

// The refusal text of a file, or nothing when it may be split as the
// variant and the switch say.
std::optional<std::string> admit(const std::vector<Finding>& findings, MboxVariant variant, bool allow_unescaped_from,
                                 std::string_view path);

// The text of one finding in a refusal.
std::string finding_text(const Finding& finding);

// Undoes the variant's "From " escaping, line by line.
std::string unescape_body(std::string_view bytes, MboxVariant variant);
// \Seen from Status R; \Answered, \Deleted, \Flagged, \Draft from X-Status A, D, F, T.
std::vector<std::string> flags_from_headers(std::string_view message);
// The date of a "From " line (without its line end), read as UTC.
std::optional<int64_t> internaldate_from_postmark(std::string_view line);

}  // namespace mbox

class MboxSource final : public LocalMailSource {
 public:
  // Config "mbox source PATH: ERROR" when the path cannot be examined.
  static std::shared_ptr<MboxSource> open(std::string path, bool allow_unescaped_from, MboxVariant variant);

  std::string_view kind() const override { return "mbox"; }
  std::vector<LocalFolder> folders() const override;
  std::vector<LocalMessage> messages(std::string_view folder) const override;
  std::string read(const LocalMessage& message) const override;

 private:
  MboxSource(std::string path, bool allow, MboxVariant variant, bool is_file)
      : path_(std::move(path)), allow_unescaped_from_(allow), variant_(variant), is_file_(is_file) {}
  std::string path_;
  bool allow_unescaped_from_;
  MboxVariant variant_;
  bool is_file_;
};

}  // namespace tolvin::migrate
