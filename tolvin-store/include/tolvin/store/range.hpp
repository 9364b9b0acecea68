#pragma once
// Whole key ranges read inside a transaction the caller holds, page after
// page: one reply is never taken as the whole range.
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::store {

// Every key of [begin, end) in key order. Database errors escape as fdb::Error
// so that the caller's retry loop can judge them.
std::vector<std::string> range_keys(fdb::Transaction& tx, std::string_view begin, std::string_view end,
                                    bool snapshot);

// The rows of [begin, end) in key order, stopping once `limit` rows are held
// (checked after each row, so a limit of 0 still yields the first row).
std::vector<std::pair<std::string, std::string>> range_kv(fdb::Transaction& tx, std::string_view begin,
                                                          std::string_view end, std::size_t limit, bool snapshot);

// Every row of [begin, end) in key order, across transactions: each reply is
// read in a snapshot transaction of its own, continuing after the last key,
// so a range of any size is walked. Not one picture of the range. Database
// errors escape as fdb::Error after the retry loop gave up.
void scan_rows(fdb::Database& db, std::string_view begin, std::string_view end,
               const std::function<void(const fdb::KeyValue&)>& visit);

inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

}  // namespace tolvin::store
