#pragma once
// What the export run and its verification share: the JSON form, the places
// of calendar and contact files, and how stored names are shown.
#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tolvin/backup/account_export.hpp"
#include "tolvin/core/text.hpp"
#include "tolvin/store/dav.hpp"

namespace tolvin::backup::account_export {

// Two blanks a level, members in byte order of their keys (std::map), no
// line break at the end; bytes that are not UTF-8 become U+FFFD.
inline std::string pretty(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A stored name in a message: control characters escaped, so that stored
// text never reaches the terminal raw.
inline std::string shown(std::string_view name) { return tolvin::core::escape_controls(name); }

inline void print(std::FILE* f, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

struct DavPlace {
  tolvin::store::DavKind kind;
  std::string_view word;  // the top directory
  std::string_view ext;
};
inline constexpr std::array<DavPlace, 2> kDavPlaces{{
    {tolvin::store::DavKind::Calendar, "calendars", "ics"},
    {tolvin::store::DavKind::AddressBook, "contacts", "vcf"},
}};

inline std::string dav_path(const DavPlace& place, std::string_view collection, std::string_view object) {
  return std::string(place.word) + "/" + safe(collection) + "/" + safe(object) + "." + std::string(place.ext);
}

inline std::string mail_path(std::string_view mailbox, uint64_t uid) {
  return "mail/" + safe(mailbox) + "/" + std::to_string(uid) + ".eml";
}

inline std::string too_many_mailboxes(uint64_t limit) {
  return "the account has more than " + std::to_string(limit) +
         " mailboxes; refusing to claim a complete export";
}

}  // namespace tolvin::backup::account_export
