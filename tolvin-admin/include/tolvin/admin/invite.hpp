#pragma once
// Invitations: a random code shown once, stored only as a hash, with a short
// (not unique) six-digit id for operators.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/core/jsonrec.hpp"
#include "tolvin/store/keyspace.hpp"

namespace tolvin::admin::invite {

inline constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::string_view kHashTag = "quenlark-invite-v1";

struct InviteRecord {
  std::string id;
  std::string tenant_id;
  std::string domain;
  uint64_t quota_bytes = 0;
  std::optional<int64_t> expires_at;  // absent: no expiry; written as null
  uint32_t max_uses = 0;
  uint32_t used = 0;
  std::string note;
  int64_t created_at = 0;
  tolvin::json::UnknownMembers unknown;  // members the service added, kept by a rewrite
  bool operator==(const InviteRecord&) const = default;

  static constexpr auto json_record() {
    using namespace tolvin::json;
    using R = InviteRecord;
    return record("InviteRecord", defaulted("id", &R::id), required("tenant_id", &R::tenant_id),
                  required("domain", &R::domain), required("quota_bytes", &R::quota_bytes),
                  defaulted("expires_at", &R::expires_at), required("max_uses", &R::max_uses),
                  required("used", &R::used), required("note", &R::note), required("created_at", &R::created_at));
  }
  static constexpr auto json_unknown() { return &InviteRecord::unknown; }
  // InviteRecord { id: "...", tenant_id: "...", ..., created_at: 0 }
  std::string debug() const;
};

// 32 characters of the alphabet in four dash-joined groups of eight.
std::string generate_code();
// Only ASCII letters (lower-cased) and digits of the typed code are kept.
std::string normalize_code(std::string_view typed);
// SHA-256 of the tag, one 00 byte and the normalised code.
store::Hash32 code_hash(std::string_view typed);
// Lower-case hex of the first three hash bytes.
std::string invite_id(const store::Hash32& hash);
// The id of a stored invitation key: its last 32 bytes' first three bytes.
std::string id_from_key(std::string_view key);

}  // namespace tolvin::admin::invite
