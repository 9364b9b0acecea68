#pragma once
// The rows of the fleet-shared outbound queue: a queued message for one
// recipient domain, a pending delivery status notification and the
// queue-wide pause. Every writer uses these encoders, so that the platform's
// delivery runners and this suite read each other's rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/store/blob.hpp"

namespace tolvin::queue {

// Version 1 encodings: a version byte 01, big-endian integers, texts as a
// 32-bit length and UTF-8 bytes. Decoders give nullopt for anything they
// cannot read.
struct QueueEntry {
  std::string qid;
  std::string accept_id;
  std::string tenant;
  std::string sender;
  std::string domain;
  std::vector<std::string> rcpts;
  store::BlobId blob{store::BlobId::Bytes{}};
  uint64_t size = 0;
  std::string route;
  uint32_t attempts = 0;
  uint64_t lease_until = 0;
  std::string lease_owner;
  std::optional<std::string> relay;

  std::string encode() const;
  static std::optional<QueueEntry> decode(std::string_view bytes);
  // A deep copy, for transaction bodies that may run more than once.
  QueueEntry clone() const { return *this; }
  // The length of encode(), computed without encoding.
  size_t encoded_size() const;
  bool operator==(const QueueEntry&) const = default;
};

// The smallest entry value (all texts empty, no recipients, no relay).
inline constexpr size_t kMinEntryBytes = 85;

struct DsnDue {
  QueueEntry entry;  // as it was when it was bounced
  std::string status;
  std::string remote_mta;
  std::string reply;

  std::string encode() const;
  static std::optional<DsnDue> decode(std::string_view bytes);
  bool operator==(const DsnDue&) const = default;
};

struct PauseState {
  uint64_t since = 0;
  std::string by;
  std::string reason;
  bool operator==(const PauseState&) const = default;
};

std::string encode_pause(const PauseState& state);
std::optional<PauseState> decode_pause(std::string_view bytes);

// The due time of a ready-queue key ("q" 00 "out" 00, then 8 bytes).
std::optional<uint64_t> due_ts_of(std::string_view key);

namespace codec {
// One text at the cursor (32-bit length, then valid UTF-8); the cursor moves
// past it. nullopt, cursor unchanged, when it is incomplete or not UTF-8.
std::optional<std::string> get_str(std::string_view bytes, size_t& cursor);
void put_str(std::string& out, std::string_view text);
void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
std::optional<uint32_t> get_u32(std::string_view bytes, size_t& cursor);
std::optional<uint64_t> get_u64(std::string_view bytes, size_t& cursor);
}  // namespace codec

}  // namespace tolvin::queue
