#pragma once
// Raw keys between two cells: one page of a range, point reads, bounded
// write batches, and the merge copy that makes one range of the destination
// equal to the source's by writing only the differences.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::tenantmove {

// Keys per side and page of the merge copy.
inline constexpr int kCopyPage = 2000;
// Key plus value bytes of one set batch; a pair that would carry the batch
// beyond it starts the next one.
inline constexpr std::size_t kSetBatchBytes = 4'194'304;
// Keys of one clear batch.
inline constexpr std::size_t kClearBatchKeys = 1000;
// Keys of one point-read transaction.
inline constexpr std::size_t kReadKeysChunk = 500;

struct CopyStats {
  uint64_t copied = 0;     // keys set at the destination (missing there or different)
  uint64_t cleared = 0;    // destination keys the source does not have
  uint64_t unchanged = 0;  // keys equal on both sides
  uint64_t bytes = 0;      // key plus value bytes of every key set
  CopyStats& operator+=(const CopyStats& o) {
    copied += o.copied;
    cleared += o.cleared;
    unchanged += o.unchanged;
    bytes += o.bytes;
    return *this;
  }
  bool operator==(const CopyStats&) const = default;
};

struct Page {
  std::vector<fdb::KeyValue> rows;      // key order
  std::optional<std::string> last_key;  // the last row's key; none without rows
};

// At most `limit` rows of [from, to) in one transaction (plain reads, want-all
// mode). A reply the database cut short, with more rows to come, is followed
// within the same transaction, so that a page holds `limit` rows unless the
// range ends first. from >= to reads nothing. Errors: MoveError Fdb.
Page read_page(fdb::Database& db, std::string_view from, std::string_view to, int limit);

// Every row of [from, to), page after page of `limit` rows, each page its own
// transaction continuing after the last key read.
void for_each_row(fdb::Database& db, std::string from, std::string_view to, int limit,
                  const std::function<void(const fdb::KeyValue&)>& visit);

// The pairs of the keys that exist, in input order; at most 500 keys a
// transaction, fewer while transactions of that many reads keep failing. No
// keys, no transaction.
std::vector<fdb::KeyValue> read_keys(fdb::Database& db, const std::vector<std::string>& keys);

// One transaction: every set in order, then every clear.
void commit_writes(fdb::Database& db, const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears);

// Sets in batches of at most 4 MiB of key and value bytes (a larger pair
// alone), then clears in batches of 1,000 keys; each batch is one transaction,
// and a batch whose attempts keep failing goes on in smaller pieces. The
// first failure the client does not retry ends the call; batches committed
// before it stay.
void write_keys(fdb::Database& db, const std::vector<fdb::KeyValue>& sets, const std::vector<std::string>& clears);

namespace copy {
// Makes [begin, end) of the destination equal to the same range of the
// source, page by page, writing only the differences. Rerunning it over a
// range that agrees only reads.
CopyStats sync_range(fdb::Database& src, fdb::Database& dst, std::string_view begin, std::string_view end);
// The destination keys sync_range would clear, in key order; nothing written.
void would_clear(fdb::Database& src, fdb::Database& dst, std::string_view begin, std::string_view end,
                 const std::function<void(const std::string&)>& visit);
}  // namespace copy

}  // namespace tolvin::tenantmove
