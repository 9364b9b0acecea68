#pragma once
// The alarm rows the platform's alarm scheduler reads: per calendar object a
// schedule row with its next alarm time, and a due-index row filing the
// object under that time.
//   "alarmat" 00 tenant 00 account 00 collection 00 object     -> BE64 time (0 below zero)
//   "alarmdue" 00 BE64 time 00 tenant 00 account 00 collection 00 object -> 01
// Both lie outside the tenant's key range.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store::alarms {

// The time of a schedule row: its first 8 bytes, signed big-endian; nothing
// when the row is absent or shorter (a normal read: it enters the conflict range).
std::optional<int64_t> read_at(fdb::Transaction& tx, std::string_view schedule_key);
// The same for a value already read.
std::optional<int64_t> decode_at(const std::optional<std::string>& value);

// The schedule row's value: 8 big-endian bytes, 0 for a time below zero.
std::string encode_at(int64_t at);

}  // namespace tolvin::store::alarms
