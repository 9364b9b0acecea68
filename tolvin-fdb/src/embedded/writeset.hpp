#pragma once
// A transaction's buffered writes, kept as their net effect per key, and the
// conflict-range helpers shared by transactions and the commit path.
#include <map>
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

bool valid_mutation(MutationType t);
// The value an atomic op leaves, given the stored value (nullopt when absent).
std::string apply_mutation(MutationType t, std::optional<std::string_view> existing, std::string_view param);

struct Entry {
  enum Kind { Set, Clear, Ops };
  Kind kind = Set;
  std::string value;                                       // Set
  std::vector<std::pair<MutationType, std::string>> ops;  // Ops: applied over the stored value
};

class WriteSet {
 public:
  using Entries = std::map<std::string, Entry, std::less<>>;

  bool empty() const { return entries_.empty() && cleared_.empty(); }
  void set(std::string_view k, std::string_view v);
  void clear(std::string_view k);
  void clear_range(std::string_view b, std::string_view e);
  void atomic(std::string_view k, std::string_view param, MutationType t);

  // The entry for a key, if this transaction wrote it.
  const Entry* find(std::string_view k) const;
  bool is_cleared(std::string_view k) const;
  const Entries& entries() const { return entries_; }
  // Disjoint cleared spans, begin -> end. Point entries inside them were
  // written after the clear and take precedence.
  const std::map<std::string, std::string, std::less<>>& cleared() const { return cleared_; }

  // The bytes of the mutations a commit of this set sends: a set its key and
  // value, a cleared key the range [key, key + 00), each pending atomic op
  // its key and operand, a cleared range its two ends.
  size_t mutation_bytes() const;

  // A read of the key needs the stored value (absent entry or pending ops).
  static bool depends_on_store(const Entry* e) { return e == nullptr || e->kind == Entry::Ops; }
  // The visible value of a key, given what the store holds.
  static std::optional<std::string> resolve(const Entry& e, std::optional<std::string_view> stored);

 private:
  Entries entries_;
  std::map<std::string, std::string, std::less<>> cleared_;
};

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
