/*
 * Decides which source mailboxes are migrated, under which destination name and role, and why the
 * others are not. plan_folders filters each ListItem by excludes, selectability and virtual
 * attributes, then takes a name from the explicit map, INBOX, a special-use attribute, a
 * well-known name or the decoded path, in that order. The name must pass dest_name_ok and be
 * unique regardless of case. Folders that claim the same name are all skipped, the first included,
 * so that two sources are not merged.
 */
#include "tolvin/migrate/mapping.hpp"

#include <algorithm>

#include "tolvin/admin/unicode.hpp"
#include "tolvin/core/text.hpp"

namespace tolvin::migrate {
namespace {

bool has_attribute(const ListItem& item, std::string_view attr) {
  return std::any_of(item.attributes.begin(), item.attributes.end(),
                     [&](const std::string& a) { return core::ascii_iequals(a, attr); });
}

// Cuts at every delimiter and keeps empty pieces: "a//b" at "/" gives "a", "" and "b". There is at
// least one piece, so callers may use back() unchecked.
std::vector<std::string> split_at(std::string_view name, const std::optional<std::string>& delimiter) {
  std::vector<std::string> pieces;
  // An empty delimiter has to stop here as well: find would match it at start each time and the
  // loop would not advance.
  if (!delimiter || delimiter->empty()) {
    pieces.emplace_back(name);
    return pieces;
  }
  size_t start = 0;
  while (true) {
    size_t at = name.find(*delimiter, start);
    if (at == std::string_view::npos) {
      pieces.emplace_back(name.substr(start));
      return pieces;
    }
    pieces.emplace_back(name.substr(start, at - start));
    start = at + delimiter->size();
  }
}

// The whole piece has to match after trimming and lowering: " Sent Items " gives Sent, "Sent 2023"
// gives nothing. Table keys must be lower case, or no lookup reaches them.
std::optional<FolderRole> role_by_name(std::string_view piece) {
  static const std::vector<std::pair<std::string_view, FolderRole>> table = {
      {"sent", FolderRole::Sent},         {"sent mail", FolderRole::Sent},
      {"sent items", FolderRole::Sent},   {"sent messages", FolderRole::Sent},
      {"outbox", FolderRole::Sent},       {"draft", FolderRole::Drafts},
      {"drafts", FolderRole::Drafts},     {"trash", FolderRole::Trash},
      {"deleted", FolderRole::Trash},     {"deleted items", FolderRole::Trash},
      {"deleted messages", FolderRole::Trash}, {"junk", FolderRole::Junk},
      {"spam", FolderRole::Junk},         {"junk mail", FolderRole::Junk},
      {"bulk mail", FolderRole::Junk},    {"junk email", FolderRole::Junk},
      {"junk e-mail", FolderRole::Junk},  {"archive", FolderRole::Archive},
      {"archives", FolderRole::Archive},
  };
  const std::string key = core::ascii_lower(core::trim_unicode_ws(piece));
  for (const auto& [k, role] : table)
    if (k == key) return role;
  return std::nullopt;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Encodes one code point as UTF-8.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Modified UTF-7 has ',' for 63 where plain Base64 has '/'. Anything else, '=' included, gives -1,
// and decode_mutf7 then rejects the name.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == ',') return 63;
  return -1;
}

}  // namespace

// More than labels: plan_folders uses these strings as the destination for folders recognised by
// attribute or name, so changing one changes where such folders are mapped.
const char* role_name(FolderRole role) {
  switch (role) {
    case FolderRole::Inbox: return "Inbox";
    case FolderRole::Sent: return "Sent";
    case FolderRole::Drafts: return "Drafts";
    case FolderRole::Trash: return "Trash";
    case FolderRole::Junk: return "Junk";
    case FolderRole::Archive: return "Archive";
    case FolderRole::Other: return "Other";
  }
  return "Other";
}

std::string SkipReason::to_string() const {
  switch (kind) {
    case Kind::NotSelectable: return "NotSelectable";
    case Kind::Excluded: return "Excluded";
    case Kind::Virtual: return "Virtual(" + core::quoted(text) + ")";
    case Kind::UnusableName: return "UnusableName(" + core::quoted(text) + ")";
    case Kind::Collision: return "Collision(" + core::quoted(text) + ")";
  }
  return "?";
}

// The limit is 128 bytes, not characters: 65 two-byte letters (130 bytes) fail. Whitespace at
// either end is refused, not trimmed.
bool dest_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    size_t n = core::utf8_next(name, i, &cp);
    // Mailbox names are UTF-8 in every key and resume-mark value that holds
    // them; bytes that do not decode would make the marks unreadable.
    if (n == 0) return false;
    if (is_control(cp)) return false;
    i += n;
  }
  return core::trim_unicode_ws(name).size() == name.size();
}

// Text outside "&...-" is copied as it stands, "&-" is a literal '&', and a run holds UTF-16 units
// in Base64. In "&AOk-" the values 0, 14 and 36 make 18 bits: the first 16 are 0x00E9, the two
// left over are zero padding, and the result is "é" in UTF-8. One malformed run fails the whole
// name with nullopt.
std::optional<std::string> decode_mutf7(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view run = name.substr(i + 1, end - i - 1);
    i = end + 1;
    if (run.empty()) {
      out += '&';
      continue;
    }
    uint32_t bits = 0;
    int nbits = 0;
    std::vector<uint16_t> units;
    for (char r : run) {
      int v = b64_value(r);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<uint16_t>((bits >> nbits) & 0xFFFF));
      }
    }
    // What is left must be padding: fewer than 6 bits, all zero.
    if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0) return std::nullopt;
    for (size_t u = 0; u < units.size(); ++u) {
      char32_t cp = units[u];
      // A high surrogate needs a low one right after it in the same run: 0xD83D 0xDE00 gives
      // 0x10000 + 0xF400 + 0x200 = 0x1F600. A lone half fails the name.
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (u + 1 >= units.size() || units[u + 1] < 0xDC00 || units[u + 1] > 0xDFFF) return std::nullopt;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[u + 1] - 0xDC00);
        ++u;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return std::nullopt;
      }
      put_utf8(out, cp);
    }
  }
  return out;
}

MappingPlan plan_folders(const std::vector<ListItem>& list, const MappingOptions& options) {
  MappingPlan plan;
  std::map<std::string, std::string> claims;  // collision key -> first claimant's source name
  std::vector<size_t> noted;
  auto skip = [&](const std::string& source, SkipReason::Kind kind, std::string text = {}) {
    plan.skipped.emplace_back(source, SkipReason{kind, std::move(text)});
  };

  for (const ListItem& item : list) {
    const std::string& name = item.name;
    // Excludes are compared with the source name as listed, before decoding. They come first, so
    // an excluded folder that cannot be selected either is reported as Excluded.
    if (std::any_of(options.excludes.begin(), options.excludes.end(),
                    [&](const std::string& e) { return core::ascii_iequals(e, name); })) {
      skip(name, SkipReason::Kind::Excluded);
      continue;
    }
    if (!item.selectable()) {
      skip(name, SkipReason::Kind::NotSelectable);
      continue;
    }
    if (!options.include_virtual) {
      bool virt = false;
      for (std::string_view attr : {"\\All", "\\Flagged", "\\Important"}) {
        if (has_attribute(item, attr)) {
          skip(name, SkipReason::Kind::Virtual, std::string(attr));
          virt = true;
          break;
        }
      }
      if (virt) continue;
    }

    std::optional<std::string> dest;
    FolderRole role = FolderRole::Other;
    bool unusable = false;  // the name's encoding cannot be read
    // An explicit mapping needs the exact source name, case included. Its role stays Other, and
    // its destination still goes through the name and collision checks below.
    if (auto it = options.folder_map.find(name); it != options.folder_map.end()) {
      dest = it->second;
    } else if (core::ascii_iequals(name, "INBOX")) {
      dest = "INBOX";
      role = FolderRole::Inbox;
    } else {
      for (auto [attr, r] : {std::pair<std::string_view, FolderRole>{"\\Sent", FolderRole::Sent},
                             {"\\Drafts", FolderRole::Drafts},
                             {"\\Trash", FolderRole::Trash},
                             {"\\Junk", FolderRole::Junk},
                             {"\\Archive", FolderRole::Archive}}) {
        if (has_attribute(item, attr)) {
          role = r;
          dest = role_name(r);
          break;
        }
      }
      if (!dest) {
        // Source names are modified UTF-7 on the wire; destination names are
        // UTF-8, so each piece is decoded before it is looked at or joined.
        std::vector<std::string> pieces = split_at(name, item.delimiter);
        for (std::string& p : pieces) {
          if (!options.utf7_names) break;
          auto decoded = decode_mutf7(p);
          if (!decoded) {
            unusable = true;
            break;
          }
          p = std::move(*decoded);
        }
        if (!unusable) {
          // Well-known names count just at the top level or directly under the inbox: "INBOX/Spam"
          // becomes Junk, while "Work/Spam" keeps its path.
          if (pieces.size() == 1 || (pieces.size() == 2 && core::ascii_iequals(pieces[0], "inbox"))) {
            if (auto r = role_by_name(pieces.back())) {
              role = *r;
              dest = role_name(*r);
            }
          }
          if (!dest) {
            if (options.strip_inbox_prefix && pieces.size() >= 2 && core::ascii_iequals(pieces[0], "inbox"))
              pieces.erase(pieces.begin());
            // Empty pieces are dropped: with dest_delimiter "/", "a..b" split at "." becomes
            // "a/b". If nothing is left, dest_name_ok refuses the empty name.
            std::string joined;
            bool first = true;
            for (const std::string& p : pieces) {
              if (p.empty()) continue;
              if (!first) joined += options.dest_delimiter;
              joined += p;
              first = false;
            }
            dest = std::move(joined);
          }
        }
      }
    }

    if (unusable) {
      skip(name, SkipReason::Kind::UnusableName, name);
      continue;
    }
    if (!dest_name_ok(*dest)) {
      skip(name, SkipReason::Kind::UnusableName, *dest);
      continue;
    }
    std::string key = admin::unicode::lower(*dest);
    // The first claimant is already in the plan. Its index is just noted, since erasing it now
    // would shift the others; its claim stays, so a third folder with this name is skipped too.
    if (auto claim = claims.find(key); claim != claims.end()) {
      for (size_t i = 0; i < plan.folders.size(); ++i) {
        if (plan.folders[i].source == claim->second) {
          noted.push_back(i);
          break;
        }
      }
      skip(name, SkipReason::Kind::Collision, *dest);
      continue;
    }
    claims.emplace(std::move(key), name);
    plan.folders.push_back(FolderMapping{name, std::move(*dest), item.delimiter, role});
  }

  // Three folders on one name note the same index twice, hence the unique. Erasing from the
  // highest index down keeps the lower ones valid: with 1 and 3 noted, removing 3 first leaves 1
  // in place.
  std::sort(noted.begin(), noted.end());
  noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
  for (auto it = noted.rbegin(); it != noted.rend(); ++it) {
    FolderMapping m = std::move(plan.folders[*it]);
    plan.folders.erase(plan.folders.begin() + static_cast<std::ptrdiff_t>(*it));
    plan.skipped.emplace_back(m.source, SkipReason{SkipReason::Kind::Collision, m.dest});
  }
  return plan;
}

}  // namespace tolvin::migrate
