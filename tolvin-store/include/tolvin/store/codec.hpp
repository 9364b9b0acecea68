#pragma once
// Value encodings of the message path, and the validators of what callers may
// store as flags and append tokens. Pure functions: no I/O, no clock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/store/keyspace.hpp"

namespace tolvin::store {

// The message record: sha 32 | size BE64 | optional internal date BE64.
struct MessageRecord {
  Hash32 blob_id{};
  uint64_t size = 0;
  std::optional<int64_t> internal_date;
  bool operator==(const MessageRecord&) const = default;
};

// A change-log entry as listed, with its change number from the key.
struct EmailChange {
  uint64_t seq = 0;
  uint8_t kind = 0;
  std::string mailbox;
  uint64_t uid = 0;
  bool operator==(const EmailChange&) const = default;
};

// The value of a change-log entry: kind | mailbox | 00 | uid BE64.
struct ChangeValue {
  uint8_t kind = 0;  // 1 appended, 2 conversation changed, 3 purged; not checked
  std::string mailbox;
  uint64_t uid = 0;
  bool operator==(const ChangeValue&) const = default;
};

// The value of an append token: mailbox | 00 | uid BE64.
struct TokenTarget {
  std::string mailbox;
  uint64_t uid = 0;
  bool operator==(const TokenTarget&) const = default;
};

// The state byte of an accept ledger row.
enum class AuditState : uint8_t { Queued = 0, Delivered = 1, Bounced = 2, Accepted = 3 };

struct AuditRecord {
  AuditState state = AuditState::Queued;
  uint64_t time = 0;  // Unix seconds
  bool operator==(const AuditRecord&) const = default;
};

inline constexpr size_t kMaxFlags = 64;
inline constexpr size_t kMaxFlagBytes = 64;
inline constexpr size_t kMaxTokenBytes = 200;

std::string encode_message_meta(const Hash32& blob_id, uint64_t size, std::optional<int64_t> internal_date);
// Absent below 40 bytes; bytes past the 48th, or a fragment of 1 to 7 bytes
// past the 40th, are ignored.
std::optional<MessageRecord> decode_message_meta(std::string_view value);
// A flags row's names: its text (bytes that are not UTF-8 read as U+FFFD)
// split at Unicode white space.
std::vector<std::string> decode_flags_value(std::string_view value);

// The kinds of change-log entries: 1 created, 2 updated (its conversation),
// 3 destroyed, and 4, this system's own, for a message's flags replaced in
// place (a migration's re-sync). Readers that list changes pass every kind
// through as it is.
inline constexpr uint8_t kChangeCreated = 1;
inline constexpr uint8_t kChangeUpdated = 2;
inline constexpr uint8_t kChangeDestroyed = 3;
inline constexpr uint8_t kChangeFlags = 4;

std::string encode_email_change(uint8_t kind, std::string_view mailbox, uint64_t uid);
std::optional<ChangeValue> decode_email_change(std::string_view value);

std::string encode_append_token_value(std::string_view mailbox, uint64_t uid);
std::optional<TokenTarget> decode_append_token_value(std::string_view value);

std::string encode_audit(AuditState state, uint64_t time);
std::optional<AuditRecord> decode_audit(std::string_view value);

// Throw StoreError::Invalid with the system's texts.
void validate_flags(const std::vector<std::string>& flags);
void validate_token(std::string_view token);

}  // namespace tolvin::store
