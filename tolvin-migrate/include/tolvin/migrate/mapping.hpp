#pragma once
// Folder mapping: which source folders are copied, under which destination
// mailbox name and role, and which are left out and why. Pure: no I/O, no
// logging, never fails; every problem with a folder becomes a skip.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/migrate/imap_parser.hpp"

namespace tolvin::migrate {

struct MappingOptions {
  std::vector<std::string> excludes;             // --exclude, in order
  std::map<std::string, std::string> folder_map;  // --folder-map SRC=DST; later values win
  std::string dest_delimiter = "/";              // --dest-delimiter, one character
  bool strip_inbox_prefix = true;                // false with --keep-inbox-prefix
  bool include_virtual = false;                  // --include-virtual
  // IMAP and Maildir++ names are modified UTF-7; mbox file names are already
  // UTF-8, and an "&" in them is just an ampersand.
  bool utf7_names = true;
  bool operator==(const MappingOptions&) const = default;
};

enum class FolderRole { Inbox = 0, Sent = 1, Drafts = 2, Trash = 3, Junk = 4, Archive = 5, Other = 6 };
// "Inbox", "Sent", ... "Other".
const char* role_name(FolderRole role);

struct FolderMapping {
  std::string source;                    // exactly as listed
  std::string dest;                      // the destination mailbox name (UTF-8)
  std::optional<std::string> delimiter;  // the source's, as listed
  FolderRole role = FolderRole::Other;
  bool operator==(const FolderMapping&) const = default;
};

struct SkipReason {
  enum class Kind { NotSelectable = 0, Virtual = 1, Excluded = 2, UnusableName = 3, Collision = 4 };
  Kind kind = Kind::NotSelectable;
  std::string text;  // the attribute (Virtual) or the destination name (UnusableName, Collision)

  // "NotSelectable", "Excluded", or the name with the text as a quoted
  // literal in parentheses: Virtual("\\All"), Collision("Sent").
  std::string to_string() const;
  bool operator==(const SkipReason&) const = default;
};

struct MappingPlan {
  std::vector<FolderMapping> folders;                        // in source list order
  std::vector<std::pair<std::string, SkipReason>> skipped;  // (source name, reason)
  bool operator==(const MappingPlan&) const = default;
};

MappingPlan plan_folders(const std::vector<ListItem>& list, const MappingOptions& options);
// 1 to 128 bytes of UTF-8, no NUL or control character, no white space at
// either end.
bool dest_name_ok(std::string_view name);

// A folder name in IMAP's modified UTF-7 as UTF-8 text ("&-" is "&", other
// "&...-" runs are modified base64 of UTF-16). Bytes outside runs pass
// unchanged. Nothing for an unterminated run, a character outside the
// alphabet, stray bits or a lone surrogate.
std::optional<std::string> decode_mutf7(std::string_view name);

}  // namespace tolvin::migrate
