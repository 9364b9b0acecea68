#pragma once
// Mailbox access grants: the JSON value of an access-list row, and how to read
// the grantee back out of a row's own key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/jsonrec.hpp"

namespace tolvin::store {

// One grant, the value of Keyspace::mailbox_acl. Every member is required.
struct AclEntry {
  std::string identifier;
  std::string principal;
  std::string rights;
  std::string granted_by;
  int64_t granted_at = 0;

  // The entry, or nullopt (and one WARN "undecodable ACL row; granting
  // nothing" with the parser's message) when the bytes do not decode.
  static std::optional<AclEntry> decode(std::string_view bytes);

  bool operator==(const AclEntry&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    return record("AclEntry", required("identifier", &AclEntry::identifier),
                  required("principal", &AclEntry::principal), required("rights", &AclEntry::rights),
                  required("grantedBy", &AclEntry::granted_by), required("grantedAt", &AclEntry::granted_at));
  }
};

namespace acl {

// The grantee named by an access-list row key read under `prefix`
// (Keyspace::mailbox_acl_prefix of its mailbox): the bytes after the prefix.
// The JSON "identifier" of a row may differ from its key, and only the key
// says which rows to clear. nullopt when the key is not under the prefix or
// the segment is empty or holds a 00 byte (no key builder makes such a key).
std::optional<std::string> grantee_of_row(std::string_view prefix, std::string_view key);

}  // namespace acl
}  // namespace tolvin::store
