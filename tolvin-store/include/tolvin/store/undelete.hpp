#pragma once
// Recovery records of purged messages. A record owns one reference of the
// message's body until it is removed; whoever removes it releases that
// reference in the same transaction.
//
// Key: Keyspace::undelete(tenant, account, deleted_at, uid), that is the
// account's Keyspace::undelete_prefix followed by BE64 deleted_at and BE64 uid.
// Value (version 1, big-endian lengths): 01, u16 n, n bytes of mailbox name,
// u32 m, m bytes of meta, u32 k, k bytes of flags; nothing after the flags.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tolvin/store/blob.hpp"

namespace tolvin::store::undelete {

// The longest mailbox name a record keeps, in bytes.
inline constexpr std::size_t kMaxMailboxBytes = 1024;

struct Deleted {
  std::string mailbox;
  std::string meta;   // the message's meta row as it was read
  std::string flags;  // its flags row; empty when there was none
  uint64_t deleted_at = 0;
  uint64_t uid = 0;

  // The body: the first 32 bytes of meta; nullopt when meta is shorter.
  std::optional<BlobId> sha() const;
  bool operator==(const Deleted&) const = default;
};

// The version-1 value. A name over kMaxMailboxBytes is cut at the last
// character boundary at or below it, so that the record still decodes.
std::string encode(std::string_view mailbox, std::string_view meta, std::string_view flags);

// nullopt for a value that is not a well-formed version-1 record.
std::optional<Deleted> decode(uint64_t deleted_at, uint64_t uid, std::string_view value);

// (deleted_at, uid) of a key with the account's record prefix removed:
// exactly 16 bytes, else nullopt.
std::optional<std::pair<uint64_t, uint64_t>> split_suffix(std::string_view suffix);

}  // namespace tolvin::store::undelete
