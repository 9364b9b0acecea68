#pragma once
// A transaction's writes until its commit, kept the way the cluster's client
// keeps them: per key the net effect of what was written (a later set
// replaces what came before, operations on a value the transaction knows are
// applied at once, like operations on an unknown value are merged where that
// changes nothing), and the cleared spans. At commit they become the
// mutations a cluster would be sent, counted as it counts them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/key_ranges.hpp"
#include "embedded/writeset.hpp"

namespace tolvin::fdb::embedded {

// Mutation codes of the commit path (and of batches handed between
// processes): the client's atomic operation codes, with bit-and and min in
// their forms that store the operand over a missing value.
inline constexpr int kSetValue = 0;
inline constexpr int kClearRange = 1;
inline constexpr int kAdd = 2;
inline constexpr int kOr = 7;
inline constexpr int kXor = 8;
inline constexpr int kAppendIfFits = 9;
inline constexpr int kMax = 12;
inline constexpr int kVersionstampedKey = 14;
inline constexpr int kVersionstampedValue = 15;
inline constexpr int kByteMin = 16;
inline constexpr int kByteMax = 17;
inline constexpr int kMinV2 = 18;
inline constexpr int kAndV2 = 19;
inline constexpr int kCompareAndClear = 20;

struct Mutation {
  int type;
  std::string p1, p2;  // key and value or operand; begin and end of a clear
};

// What an atomic operation leaves of `existing` (nullopt: the key is
// cleared). Operands are little-endian integers where they are numbers.
std::optional<std::string> apply_op(int type, const std::optional<std::string>& existing, std::string_view param);

// The cluster's count of a transaction's size: each mutation its two byte
// strings and 44, each conflict range (after merging) its two ends and 24,
// and the transaction 27 of its own, against 10,000,000.
inline constexpr size_t kMutationOverhead = 44;
inline constexpr size_t kRangeOverhead = 24;
inline constexpr size_t kSizeLimit = 10'000'000 - 27;
size_t ranges_size(const KeyRanges& ranges);

class PendingWrites {
 public:
  struct Op {
    int type;
    std::string param;
  };
  // One key's pending state.
  struct Entry {
    // The key's value is known without the stored one: `value` (nullopt:
    // cleared). Otherwise `ops` apply to the stored value at commit.
    bool known = false;
    std::optional<std::string> value;
    std::vector<Op> ops;
    // A versionstamped value is among `ops`: the value cannot be read
    // before the commit.
    bool unreadable = false;
    // The value comes from atomic operations (a selector counts the key
    // as present on its way, as the client does without working them out).
    bool from_ops = false;
  };
  using Entries = std::map<std::string, Entry, KeyLess>;

  bool empty() const { return entries_.empty() && cleared_.empty() && stamped_keys_.empty() && conflicts_.empty(); }

  void set(std::string_view key, std::string_view value, bool conflict);
  void clear(std::string_view begin, std::string_view end, bool conflict);
  // `type` is a mutation code; versionstamped keys go through stamp_key().
  void atomic(std::string_view key, int type, std::string_view param, bool conflict);
  // A versionstamped key whose possible keys are [low, high).
  void stamp_key(std::string_view key, std::string_view value, std::string_view low, std::string_view high);
  void add_conflict(std::string_view begin, std::string_view end) { conflicts_.insert(begin, end); }

  const Entries& entries() const { return entries_; }
  const Entry* entry(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  const KeyRanges& cleared() const { return cleared_; }
  // Where versionstamped keys may land: unreadable until the commit.
  const KeyRanges& unreadable() const { return unreadable_; }
  const KeyRanges& write_conflicts() const { return conflicts_; }

  // The value over `stored` (the key's stored value).
  static std::optional<std::string> over(const Entry& e, std::optional<std::string> stored);

  // The mutations a commit sends, in key order (versionstamped keys last,
  // in the order written), and their size as the cluster counts it.
  std::vector<Mutation> mutations(size_t* bytes) const;

 private:
  Entry& fresh(std::string_view key);

  Entries entries_;
  KeyRanges cleared_;
  KeyRanges unreadable_;
  KeyRanges conflicts_;
  std::vector<Mutation> stamped_keys_;
};

}  // namespace tolvin::fdb::embedded
