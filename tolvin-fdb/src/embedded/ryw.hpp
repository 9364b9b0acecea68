#pragma once
// Derived from FoundationDB's client read-your-writes code, Copyright
// 2013-2022 Apple Inc. and the FoundationDB project authors, Apache License
// 2.0 (see LICENSE.FoundationDB); translated to C++20 for this engine and
// changed.

// Read-your-writes as FoundationDB's client does it, so that the engine's
// replies match a cluster's row for row: what a transaction has read is kept
// in a snapshot cache, its writes in a write map, and a read merges the two,
// asking the storage only for the ranges it does not know yet, with the
// client's own limits. Reply boundaries, `more`, selector resolution and read
// conflict ranges all follow from that.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

// Mutation codes as the client numbers them (Min and And travel as their
// second forms).
enum Mut : int {
  kSetValue = 0,
  kClearRange = 1,
  kAdd = 2,
  kAnd = 6,
  kOr = 7,
  kXor = 8,
  kAppendIfFits = 9,
  kMax = 12,
  kMin = 13,
  kVersionstampedKey = 14,
  kVersionstampedValue = 15,
  kByteMin = 16,
  kByteMax = 17,
  kMinV2 = 18,
  kAndV2 = 19,
  kCompareAndClear = 20,
};

struct Op {
  int type = kSetValue;
  std::optional<std::string> value;  // absent: a SetValue that clears
};
using OpStack = std::vector<Op>;

// The value an atomic operation leaves over an existing value (nullopt:
// absent); nullopt when it clears (compare-and-clear).
std::optional<std::string> apply_op(int type, const std::optional<std::string>& existing, std::string_view param);

inline std::string after(std::string_view k) {
  std::string s(k);
  s.push_back('\0');
  return s;
}
inline bool is_key_after(std::string_view a, std::string_view b) {
  return a.size() == b.size() + 1 && a.back() == '\0' && a.substr(0, b.size()) == b;
}

struct Sel {
  std::string key;
  bool or_equal = false;
  int offset = 1;
  bool is_backward() const { return !or_equal && offset <= 0; }
  bool is_first_greater_or_equal() const { return !or_equal && offset == 1; }
  bool is_first_greater_than() const { return or_equal && offset == 1; }
  bool is_last_less_or_equal() const { return or_equal && offset == 0; }
  bool definitely_greater(std::string_view k) const {
    return offset >= 1 && (is_first_greater_or_equal() ? key > k : key >= k);
  }
  bool definitely_less(std::string_view k) const {
    return offset <= 0 && (is_last_less_or_equal() ? key < k : key <= k);
  }
  void remove_or_equal() {
    if (or_equal) {
      key.push_back('\0');
      or_equal = false;
    }
  }
  static Sel fge(std::string_view k) { return {std::string(k), false, 1}; }
};

// The client's row and byte limits of one read (-1: none).
struct Limits {
  int rows = -1;
  int min_rows = 1;
  int bytes = -1;
  bool has_rows() const { return rows != -1; }
  bool has_bytes() const { return bytes != -1; }
  bool reached() const { return rows == 0 || (bytes == 0 && min_rows == 0); }
  bool satisfied_min_rows() const { return has_bytes() && min_rows == 0; }
  bool valid() const {
    return (rows >= 0 || rows == -1) && (bytes >= 0 || bytes == -1) && min_rows >= 0 &&
           (min_rows <= rows || rows == -1);
  }
  // What the client charges a row it hands out: its key, its value and 8 bytes.
  void decrement(const KeyValue& kv);
  void decrement(const std::vector<KeyValue>& kvs);
};

struct Reply {
  std::vector<KeyValue> kvs;
  bool more = false;
  bool read_to_begin = false;
  bool read_through_end = false;
  std::optional<std::string> read_through;
};

// The database below the client's cache: one consistent snapshot.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual std::optional<std::string> get(std::string_view key) = 0;
  virtual Reply get_range(Sel begin, Sel end, Limits limits, bool reverse) = 0;
};

// A transaction's writes: entries at keys, each with its operations and the
// state of the keys that follow it up to the next entry.
class WriteMap {
 public:
  struct Entry {
    OpStack stack;
    bool following_cleared = false;
    bool following_conflict = false;
    bool is_conflict = false;
    bool following_unreadable = false;
    bool is_unreadable = false;
  };
  using Map = std::map<std::string, Entry, std::less<>>;

  WriteMap();
  bool empty() const { return empty_; }

  void mutate(const std::string& key, int type, const std::string& param, bool add_conflict);
  void clear(const std::string& begin, const std::string& end, bool add_conflict);
  void add_unmodified_unreadable(const std::string& begin, const std::string& end);
  void add_conflict_range(const std::string& begin, const std::string& end);

  enum Type { Unmodified, Cleared, Independent, Dependent };

  // Segments: operation stacks of single keys, and cleared or unmodified
  // ranges between them; every key is in exactly one.
  class Iter {
   public:
    explicit Iter(const WriteMap& m) : map_(&m.entries_), e_(m.entries_.begin()) {}
    Type type() const;
    bool is_cleared_range() const { return offset_ && entry().following_cleared; }
    bool is_unmodified_range() const { return offset_ && !entry().following_cleared; }
    bool is_operation() const { return !offset_; }
    bool is_conflict_range() const { return offset_ ? entry().following_conflict : entry().is_conflict; }
    bool is_unreadable() const { return offset_ ? entry().following_unreadable : entry().is_unreadable; }
    bool is_independent() const { return entry().following_cleared || !dependent(entry().stack); }
    std::string begin_key() const { return offset_ && !entry().stack.empty() ? after(key()) : key(); }
    std::string end_key() const { return offset_ ? std::next(e_)->first : after(key()); }
    const OpStack& op() const { return entry().stack; }
    bool key_at_begin() const { return !offset_ || entry().stack.empty(); }
    Iter& operator++();
    Iter& operator--();
    bool operator==(const Iter& o) const { return e_ == o.e_ && offset_ == o.offset_; }
    void skip(std::string_view k);
    const Entry& entry() const { return e_->second; }
    const std::string& key() const { return e_->first; }

    static bool dependent(const OpStack& s);

   private:
    const Map* map_;
    Map::const_iterator e_;
    bool offset_ = false;
  };

  // Coalescing of operation stacks, as the client merges them.
  static Op coalesce(const Op& existing, const Op& incoming);
  static void coalesce_over(OpStack& stack, const Op& incoming);
  static Op coalesce_under(const OpStack& stack, const std::optional<std::string>& value);

 private:
  void clear_no_conflict(const std::string& begin, const std::string& end);
  // Removes the entries with keys in [b, e).
  void erase(const std::string& b, const std::string& e);

  Map entries_;
  bool empty_ = true;
};

// What the transaction knows of the snapshot: ranges with every key-value
// pair in them.
class SnapshotCache {
 public:
  struct Entry {
    std::string end;
    std::vector<KeyValue> values;
    int segments() const { return 2 * (static_cast<int>(values.size()) + 1); }
  };
  using Map = std::map<std::string, Entry, std::less<>>;

  SnapshotCache();
  bool empty() const;
  bool insert(const std::string& key, const std::optional<std::string>& value);
  bool insert(const std::string& begin, const std::string& end, std::vector<KeyValue> values);

  enum Type { Unknown, Empty, Kv };

  // Segments: single pairs, empty known ranges, unknown ranges.
  class Iter {
   public:
    explicit Iter(SnapshotCache& c) : map_(&c.entries_), it_(c.entries_.begin()) {}
    Type type() const { return offset_ == 0 ? Unknown : (offset_ & 1) ? Empty : Kv; }
    bool is_kv() const { return type() == Kv; }
    bool is_unknown_range() const { return type() == Unknown; }
    bool is_empty_range() const { return type() == Empty; }
    std::string begin_key() const;
    std::string end_key() const;
    const KeyValue* kv() const { return &it_->second.values[(offset_ - 2) >> 1]; }
    Iter& operator++();
    Iter& operator--();
    bool operator==(const Iter& o) const { return it_ == o.it_ && offset_ == o.offset_; }
    void skip(std::string_view key);
    void skip_contiguous(std::string_view key);
    void skip_contiguous_back(std::string_view key);
    void next_unknown() {
      ++it_;
      offset_ = 0;
    }
    void prev_unknown() { offset_ = 0; }

   private:
    friend class SnapshotCache;
    Map* map_;
    Map::iterator it_;
    int offset_ = 0;
  };

 private:
  Map entries_;
};

// The merged view: the cache under the writes.
class RywIterator {
 public:
  enum Type { Unknown, Empty, Kv };
  RywIterator(SnapshotCache& c, const WriteMap& w) : cache_(c), writes_(w) {}
  Type type() const;
  bool is_kv() const { return type() == Kv; }
  bool is_unknown_range() const { return type() == Unknown; }
  bool is_empty_range() const { return type() == Empty; }
  bool is_dependent() const { return writes_.type() == WriteMap::Dependent; }
  bool is_unreadable() const { return writes_.is_unreadable(); }
  std::string begin_key() const { return begin_cmp_ <= 0 ? writes_.begin_key() : cache_.begin_key(); }
  std::string end_key() const { return end_cmp_ <= 0 ? cache_.end_key() : writes_.end_key(); }
  // Null when the key's operations clear it.
  const KeyValue* kv();
  RywIterator& operator++();
  RywIterator& operator--();
  bool operator==(const RywIterator& o) const { return cache_ == o.cache_ && writes_ == o.writes_; }
  bool operator!=(const RywIterator& o) const { return !(*this == o); }
  void skip(std::string_view key);
  void skip_contiguous(std::string_view key);
  void skip_contiguous_back(std::string_view key);
  WriteMap::Iter& write_iter() { return writes_; }

 private:
  void update_cmp();
  SnapshotCache::Iter cache_;
  WriteMap::Iter writes_;
  int begin_cmp_ = 0, end_cmp_ = 0;
  KeyValue temp_;
};

using Range = std::pair<std::string, std::string>;

// A mutation as a commit sends it: a set (key, value), a clear (begin, end)
// or an atomic operation (key, operand).
struct Mutation {
  int type = kSetValue;
  std::string p1, p2;
};

// One transaction's client-side state: cache, writes and read conflicts.
class Ryw {
 public:
  explicit Ryw(Storage& storage) : storage_(&storage) {}
  void set_storage(Storage& storage) { storage_ = &storage; }

  std::optional<std::string> get(const std::string& key, bool snapshot);
  std::string get_key(Sel sel, bool snapshot);
  Reply get_range(Sel begin, Sel end, Limits limits, bool snapshot, bool reverse);

  void set(const std::string& key, const std::string& value, bool add_conflict);
  void clear(const std::string& begin, const std::string& end, bool add_conflict);
  void atomic(const std::string& key, int type, const std::string& param, bool add_conflict);
  void add_read_conflict(const std::string& begin, const std::string& end);
  void add_write_conflict(const std::string& begin, const std::string& end);

  // The writes of [begin, end) as mutations (clears first, then each key's
  // operations in order) and their write conflict ranges, as sent at commit.
  void flush(const std::string& begin, const std::string& end, std::vector<Mutation>& out,
             std::vector<Range>& conflicts);
  WriteMap& writes() { return writes_; }
  bool writes_empty() const { return writes_.empty(); }
  // The read conflict ranges so far, merged.
  std::vector<Range> read_conflicts();

 private:
  std::optional<std::string> read_value(const std::string& key, RywIterator& it);
  std::string read_key(Sel sel, RywIterator& it);
  Reply range_forward(Sel begin, Sel end, Limits limits, RywIterator& it);
  Reply range_back(Sel begin, Sel end, Limits limits, RywIterator& it);
  void resolve_from_cache(Sel& key, RywIterator& it, bool* read_to_begin, bool* read_through_end, int* actual_offset);
  void conflict_key(const std::string& key, WriteMap::Iter& it);
  void conflict_range(const std::string& begin, const std::string& end, WriteMap::Iter& it);
  void add_read(std::string b, std::string e);

  Storage* storage_;
  SnapshotCache cache_;
  WriteMap writes_;
  std::vector<Range> reads_;
  size_t reads_merged_ = 0;
};

}  // namespace tolvin::fdb::embedded
