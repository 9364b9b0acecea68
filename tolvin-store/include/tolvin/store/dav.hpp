#pragma once
// Calendar and address-book collections in the database: the rows of a
// collection, their values, the collection metadata text and the records the
// DAV store operations of Store exchange with their callers.
//
// Keys (C is the collection key A 00 kind 00 name):
//   C                               metadata JSON text
//   C 00 "obj" 00 uid               digest(16) + body, or digest alone when chunked
//   C 00 "objdata" 00 uid 00 BE32   chunk i of a body over CHUNK_SIZE bytes
//   C 00 "changes" 00 BE64          01 + uid, one per write
//   C 00 "synctoken", C 00 "count"  little-endian counters (atomic add)
// Bodies always live in the database, never in the object store.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store {

enum class DavKind { Calendar = 0, AddressBook = 1 };

namespace dav {

inline constexpr std::size_t CHUNK_SIZE = 65536;
inline constexpr std::size_t MAX_OBJECT_SIZE = 4194304;
inline constexpr std::size_t DIGEST_SIZE = 16;

// "cal" or "abook": the key segment of the kind.
std::string_view key_word(DavKind kind);
// "CalendarEvent" or "ContactCard": the account state counter of the kind.
std::string_view state_name(DavKind kind);

// VEVENT, VTODO, VJOURNAL: the components of a collection whose metadata names none.
const std::vector<std::string>& default_components();

struct CollectionMeta {
  std::string display_name;
  std::vector<std::string> components;
  std::vector<std::pair<std::string, std::string>> props;
  bool operator==(const CollectionMeta&) const = default;
};

// The exclusive end of the range of keys that begin with the prefix.
std::string prefix_end(std::string_view prefix);
// Two lower-case hex digits per byte.
std::string hex(std::string_view bytes);
// hex of the first 16 bytes of the SHA-256 of the bytes.
std::string etag_of(std::string_view bytes);

// {"displayName":"..","components":[..],"props":{..}} without white space.
std::string encode_collection_meta(std::string_view display_name, const std::vector<std::string>& components,
                                   const std::vector<std::pair<std::string, std::string>>& props);
// A tolerant scanner, not a JSON parser: every byte string yields metadata
// (a value that is not such JSON is taken as a plain display name).
CollectionMeta decode_collection_meta(std::string_view value);

// The text after the last 00 byte of the key, when there is one and it is UTF-8.
std::optional<std::string> tail_segment(std::string_view key);
// The uid of the object a chunk row belongs to (data prefix C 00 "objdata" 00).
std::optional<std::string> chunk_key_uid(std::string_view data_prefix, std::string_view key);

// Every row of [begin, end) inside the caller's transaction, page after page.
std::vector<std::pair<std::string, std::string>> range_kv(fdb::Transaction& tx, std::string_view begin,
                                                          std::string_view end, bool snapshot);

}  // namespace dav

struct DavCollection {
  std::string name;
  DavKind kind = DavKind::Calendar;
  std::string display_name;
  std::vector<std::string> components;
  std::vector<std::pair<std::string, std::string>> props;
  uint64_t sync_token = 0;
  uint64_t count = 0;
  bool operator==(const DavCollection&) const = default;
};

struct DavObjectRef {
  std::string uid;
  std::string etag;
  uint64_t size = 0;
  bool operator==(const DavObjectRef&) const = default;
};

struct DavObject {
  std::string uid;
  std::string bytes;
  std::string etag;
  bool operator==(const DavObject&) const = default;
};

struct PutCondition {
  enum class Kind { Always, IfAbsent, IfMatch };
  Kind kind = Kind::Always;
  std::string etag;  // of IfMatch

  static PutCondition always() { return {}; }
  static PutCondition if_absent() { return {Kind::IfAbsent, {}}; }
  static PutCondition if_match(std::string etag) { return {Kind::IfMatch, std::move(etag)}; }
};

// One object of a batch put. The texts are viewed, not owned: they must
// outlive the call.
struct DavPut {
  std::string_view collection;
  std::string_view uid;
  std::string_view body;
  PutCondition condition;
};

struct PutOutcome {
  enum class Kind { Created, Replaced, Refused };
  Kind kind = Kind::Refused;
  uint64_t change_seq = 0;                  // Created, Replaced
  std::string etag;                         // Created, Replaced
  std::optional<std::string> current_etag;  // Refused
  bool operator==(const PutOutcome&) const = default;
};

}  // namespace tolvin::store
