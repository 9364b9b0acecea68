#pragma once
// The vocabulary of a tenant move: the tenant's own key ranges, message
// record keys, the keys of the blob-reference ledger and the clock.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvin::tenantmove {

// [begin, end) of the database's key order.
struct KeyRange {
  std::string begin;
  std::string end;
  bool operator==(const KeyRange&) const = default;
};

// The four ranges that hold a tenant's own data, in this order: its store
// keys, account records, groups and delegations ("t" 00 T 00, "prov" 00
// "acct" 00 T 00, "prov" 00 "group" 00 T 00, "prov" 00 "delegtenant" 00 T 00,
// each to the same bytes ending in 01). A tenant id holding a 00 byte is
// refused (StoreError Invalid), as every key segment is.
std::vector<KeyRange> tenant_ranges(std::string_view tenant);

// A message record key: longer than 12 bytes and ending in 00 "uid" 00 and an
// 8-byte uid. The 00 before "uid" is required, so that no key whose segment
// merely ends in "uid" is taken for a message.
bool is_message_key(std::string_view key);

// "tmove/" tenant 00 "blobref/" and the body's 32 raw digest bytes.
std::string blobref_ledger_key(std::string_view tenant, std::string_view sha256);
// "tmove/" tenant 00 "blobref/": the start of one tenant's ledger rows, which
// end at the same bytes with the final "/" raised to "0".
std::string blobref_ledger_prefix(std::string_view tenant);

// The move's other rows at the destination, under "tmove/" tenant 00: the
// point keys it wrote ("key/" and the key), the per-account ranges it wrote
// ("range/" and the range's start; value its end), and its marker.
std::string point_ledger_prefix(std::string_view tenant);
std::string range_ledger_prefix(std::string_view tenant);
std::string move_marker_key(std::string_view tenant);

// Milliseconds since the Unix epoch from the wall clock; 0 before 1970.
uint64_t now_ms();

}  // namespace tolvin::tenantmove
