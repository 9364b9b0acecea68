#pragma once
// The engine's limits and the conflict-range helpers shared by transactions
// and the commit path.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

inline constexpr size_t kKeyLimit = 10'000;
inline constexpr size_t kValueLimit = 100'000;
inline constexpr size_t kTransactionLimit = 10'000'000;
// Keys from here on are the system keyspace, closed to programs.
inline const std::string kMaxKey("\xff", 1);

using Range = std::pair<std::string, std::string>;

// Sorts and merges overlapping or touching spans; drops empty ones.
void normalize(std::vector<Range>& ranges);
// The bytes of the spans' ends.
size_t range_bytes(const std::vector<Range>& ranges);
// `sorted` must be normalized.
bool intersects(const std::vector<Range>& sorted, std::string_view b, std::string_view e);
bool intersects(const std::vector<Range>& a_sorted, const std::vector<Range>& b_sorted);

inline std::string key_after(std::string_view k) {
  std::string s(k);
  s.push_back('\0');
  return s;
}

// Commit records store their write ranges as one blob.
std::string encode_ranges(const std::vector<Range>& ranges);
std::vector<Range> decode_ranges(std::string_view blob);

}  // namespace tolvin::fdb::embedded
