// Derived from FoundationDB's client read-your-writes code, Copyright
// 2013-2022 Apple Inc. and the FoundationDB project authors, Apache License
// 2.0 (see LICENSE.FoundationDB); translated to C++20 for this engine and
// changed.
#include "embedded/ryw.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tolvin::fdb::embedded {

namespace {

constexpr int kAccessedUnreadable = 1036;
constexpr size_t kValueSizeLimit = 100'000;
// The two ends of the key space that both maps below cover. Their sentinel entries sit on these
// keys, so a search can step to a neighbour without checking the map's bounds.
const std::string kAllKeysBegin;
const std::string kAllKeysEnd("\xff\xff", 2);

const std::string& opt_or_empty(const std::optional<std::string>& v) {
  static const std::string empty;
  return v ? *v : empty;
}

std::string op_add(const std::optional<std::string>& ex, std::string_view p) {
  const std::string& e = opt_or_empty(ex);
  // An empty value counts as zero, so the sum is the operand itself. The result takes the
  // operand's length: bytes of a longer existing value are ignored and the last carry is lost.
  if (e.empty() || p.empty()) return std::string(p);
  std::string out(p.size(), '\0');
  unsigned carry = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned a = i < e.size() ? static_cast<unsigned char>(e[i]) : 0;
    unsigned sum = a + static_cast<unsigned char>(p[i]) + carry;
    out[i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return out;
}

std::string op_and(const std::optional<std::string>& ex, std::string_view p) {
  const std::string& e = opt_or_empty(ex);
  if (p.empty()) return std::string(p);
  std::string out(p.size(), '\0');
  // Bytes past the shorter string stay zero, so a missing value gives all zeros here. kAndV2
  // stores the operand instead, and apply_op() settles that before the call.
  for (size_t i = 0; i < std::min(e.size(), p.size()); ++i) out[i] = static_cast<char>(e[i] & p[i]);
  return out;
}

std::string op_or_xor(const std::optional<std::string>& ex, std::string_view p, bool x) {
  const std::string& e = opt_or_empty(ex);
  if (e.empty() || p.empty()) return std::string(p);
  // Starting from the operand covers the bytes past the existing value's end, since or and xor
  // with zero leave them unchanged.
  std::string out(p);
  for (size_t i = 0; i < std::min(e.size(), p.size()); ++i) out[i] = static_cast<char>(x ? (e[i] ^ p[i]) : (e[i] | p[i]));
  return out;
}

std::string fitted(const std::string& e, size_t n) {
  std::string out(n, '\0');
  std::memcpy(out.data(), e.data(), std::min(n, e.size()));
  return out;
}

std::string op_max(const std::optional<std::string>& ex, std::string_view p) {
  const std::string& e = opt_or_empty(ex);
  if (e.empty() || p.empty()) return std::string(p);
  long i = static_cast<long>(p.size()) - 1;
  // Operand bytes beyond the existing value face implied zeros, so one that is not zero makes the
  // operand larger. With 05 stored and the operand 01 00, the high byte ties, 01 is below 05, and
  // the result is 05 00. The index is signed so that it can run below zero and end the loops.
  for (; i >= static_cast<long>(e.size()); --i)
    if (p[i] != 0) return std::string(p);
  for (; i >= 0; --i) {
    auto a = static_cast<unsigned char>(p[i]), b = static_cast<unsigned char>(e[i]);
    if (a > b) return std::string(p);
    if (a < b) return fitted(e, p.size());
  }
  return std::string(p);
}

std::string op_min(const std::optional<std::string>& ex, std::string_view p) {
  if (p.empty()) return std::string(p);
  const std::string& e = opt_or_empty(ex);
  long i = static_cast<long>(p.size()) - 1;
  // The mirror of op_max(): a non-zero operand byte past the existing value makes the existing one
  // smaller. A missing value therefore gives zeros, which is where kMin differs from kMinV2.
  for (; i >= static_cast<long>(e.size()); --i)
    if (p[i] != 0) return fitted(e, p.size());
  for (; i >= 0; --i) {
    auto a = static_cast<unsigned char>(p[i]), b = static_cast<unsigned char>(e[i]);
    if (a > b) return fitted(e, p.size());
    if (a < b) return std::string(p);
  }
  return std::string(p);
}

std::string op_append(const std::optional<std::string>& ex, std::string_view p) {
  const std::string& e = opt_or_empty(ex);
  if (e.empty()) return std::string(p);
  if (p.empty()) return e;
  // A result of exactly the limit is still stored; one byte more and the old value stays, without
  // an error.
  if (e.size() + p.size() > kValueSizeLimit) return e;
  return e + std::string(p);
}

bool is_atomic(int t) {
  switch (t) {
    case kAdd: case kAnd: case kOr: case kXor: case kAppendIfFits: case kMax: case kMin:
    case kVersionstampedKey: case kVersionstampedValue: case kByteMin: case kByteMax:
    case kMinV2: case kAndV2: case kCompareAndClear:
      return true;
  }
  return false;
}

// Operations whose operands may be folded together only when their lengths match, because each
// step cuts or extends the value to its own operand. coalesce_over() stacks them otherwise.
bool non_associative(int t) {
  switch (t) {
    case kAdd: case kOr: case kXor: case kMax: case kMin: case kVersionstampedKey: case kVersionstampedValue:
    case kMinV2: case kCompareAndClear:
      return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> apply_op(int type, const std::optional<std::string>& existing, std::string_view param) {
  switch (type) {
    case kSetValue: return std::string(param);
    case kAdd: return op_add(existing, param);
    case kAnd: return op_and(existing, param);
    case kAndV2: return existing ? op_and(existing, param) : std::string(param);
    case kOr: return op_or_xor(existing, param, false);
    case kXor: return op_or_xor(existing, param, true);
    case kAppendIfFits: return op_append(existing, param);
    case kMax: return op_max(existing, param);
    case kMin: return op_min(existing, param);
    case kMinV2: return existing ? op_min(existing, param) : std::string(param);
    case kByteMin:
      if (!existing) return std::string(param);
      return std::string(std::min<std::string_view>(*existing, param));
    case kByteMax:
      if (!existing) return std::string(param);
      return *existing > param ? *existing : std::string(param);
    case kCompareAndClear:
      // A missing value stays missing, and an equal one is cleared; both come back as nullopt.
      if (!existing || *existing == param) return std::nullopt;
      return existing;
  }
  // Clears and versionstamped operations have no value that could be computed here, so they end in
  // this error.
  throw Error(code::operation_failed);
}

// ---- limits ----------------------------------------------------------------

void Limits::decrement(const KeyValue& kv) {
  // In `rows` and `bytes`, -1 stands for no limit. `bytes` stops at zero so that an overspent
  // budget cannot become -1; `rows` is not held at zero, so the caller has to stop there. A row
  // with a 3-byte key and a 5-byte value costs 8 + 3 + 5 = 16 bytes.
  min_rows = std::max(0, min_rows - 1);
  if (rows != -1) --rows;
  if (bytes != -1) bytes = std::max(0, bytes - 8 - static_cast<int>(kv.key.size() + kv.value.size()));
}

void Limits::decrement(const std::vector<KeyValue>& kvs) {
  const int n = static_cast<int>(kvs.size());
  if (rows != -1) rows -= n;
  min_rows = std::max(0, min_rows - n);
  if (bytes != -1) {
    // The sum is taken in a long and held at zero before it is narrowed to int.
    long total = 0;
    for (const auto& kv : kvs) total += 8 + static_cast<long>(kv.key.size() + kv.value.size());
    bytes = static_cast<int>(std::max<long>(0, bytes - total));
  }
}

// ---- write map -------------------------------------------------------------

bool WriteMap::Iter::dependent(const OpStack& s) {
  if (s.empty()) return false;
  // The bottom operation alone decides: over a set, whatever is stacked above it can be worked out
  // without the stored value.
  int t = s.front().type;
  return t != kSetValue && t != kClearRange && t != kVersionstampedValue && t != kVersionstampedKey;
}

WriteMap::Type WriteMap::Iter::type() const {
  // An entry stands for up to two segments: its own key, when it has operations, and the range
  // from there to the next entry. `offset_` selects the range, whose state is in the following_*
  // flags.
  if (offset_) return entry().following_cleared ? Cleared : Unmodified;
  return dependent(entry().stack) ? Dependent : Independent;
}

WriteMap::Iter& WriteMap::Iter::operator++() {
  auto next = std::next(e_);
  // The range after a written key is visited only if it holds a key. With operations at b and d
  // the steps are b, the range between them, then d; if the next entry is the key right after b,
  // the range is empty and is skipped. An entry without operations has just its range, so
  // `offset_` starts out true there.
  if (!offset_ && !is_key_after(next->first, e_->first)) {
    offset_ = true;
  } else {
    e_ = next;
    offset_ = e_->second.stack.empty();
  }
  return *this;
}

WriteMap::Iter& WriteMap::Iter::operator--() {
  if (offset_ && !entry().stack.empty()) {
    offset_ = false;
  } else {
    --e_;
    offset_ = e_->second.stack.empty() || !is_key_after(std::next(e_)->first, e_->first);
  }
  return *this;
}

void WriteMap::Iter::skip(std::string_view k) {
  auto up = map_->upper_bound(k);
  // The last entry at or below k. The sentinel at the empty key makes sure there is one. The
  // position is on the key itself only when k has operations of its own.
  e_ = std::prev(up);
  offset_ = e_->second.stack.empty() || e_->first != k;
}

WriteMap::WriteMap() {
  entries_.emplace(kAllKeysBegin, Entry{});
  entries_.emplace(kAllKeysEnd, Entry{});
  // An entry past the end key gives the one at the end key a successor, which stepping and finding
  // a segment's end rely on.
  entries_.emplace(after(kAllKeysEnd), Entry{});
}

void WriteMap::erase(const std::string& b, const std::string& e) {
  // Callers pass after(begin) to keep the entry at `begin`, which can put b past e; the two
  // iterators would then be in the wrong order for erase().
  if (b >= e) return;
  entries_.erase(entries_.lower_bound(b), entries_.lower_bound(e));
}

void WriteMap::mutate(const std::string& key, int type, const std::string& param, bool add_conflict) {
  empty_ = false;
  Iter it(*this);
  it.skip(key);
  // A new entry splits the range it falls in. The part to its right must keep the old state, so
  // the following_* flags are copied from the entry that covered the key.
  const bool is_cleared = it.entry().following_cleared;
  const bool following_conflict = it.entry().following_conflict;
  // A write that adds no conflict does not take away one recorded before; in the same way an
  // unreadable key stays unreadable.
  const bool is_conflict = add_conflict || it.is_conflict_range();
  const bool following_unreadable = it.entry().following_unreadable;
  const bool is_unreadable =
      it.is_unreadable() || type == kVersionstampedValue || type == kVersionstampedKey;
  const bool is_dependent = type != kSetValue && type != kVersionstampedValue && type != kVersionstampedKey;

  if (it.key() != key) {
    Entry e;
    e.following_cleared = is_cleared;
    e.following_conflict = following_conflict;
    e.is_conflict = is_conflict;
    e.following_unreadable = following_unreadable;
    e.is_unreadable = is_unreadable;
    // Over a cleared range the old value is known to be missing, so the operation is folded onto a
    // set of nothing: adding 05 becomes a set of 05, and the key no longer depends on the stored
    // value.
    if (it.is_cleared_range() && is_dependent) {
      e.stack.push_back(Op{kSetValue, std::nullopt});
      coalesce_over(e.stack, Op{type, param});
      e.following_cleared = true;
    } else {
      e.stack.push_back(Op{type, param});
    }
    entries_.insert_or_assign(key, std::move(e));
    return;
  }
  // A plain or versionstamped set makes the earlier operations irrelevant, so the stack starts
  // over. On an unreadable key it is stacked instead.
  if (!it.is_unreadable() && (type == kSetValue || type == kVersionstampedValue)) {
    Entry e;
    e.stack.push_back(Op{type, param});
    e.following_cleared = is_cleared;
    e.following_conflict = following_conflict;
    e.is_conflict = is_conflict;
    e.following_unreadable = following_unreadable;
    e.is_unreadable = is_unreadable;
    entries_.insert_or_assign(key, std::move(e));
    return;
  }
  Entry e = it.entry();
  e.is_conflict = is_conflict;
  e.is_unreadable = is_unreadable;
  if (e.stack.empty() && it.is_cleared_range() && is_dependent) {
    e.stack.push_back(Op{kSetValue, std::nullopt});
    coalesce_over(e.stack, Op{type, param});
  } else if (!is_unreadable && !e.stack.empty()) {
    coalesce_over(e.stack, Op{type, param});
  } else {
    e.stack.push_back(Op{type, param});
  }
  entries_.insert_or_assign(key, std::move(e));
}

void WriteMap::clear(const std::string& begin, const std::string& end, bool add_conflict) {
  empty_ = false;
  if (!add_conflict) {
    clear_no_conflict(begin, end);
    return;
  }
  Iter it(*this);
  it.skip(begin);
  // No entry is needed at `begin` when it already lies in a range that is cleared, conflicting and
  // readable. The next steps move `it` to the segment that holds `end`.
  const bool insert_begin = !it.is_cleared_range() || !it.is_conflict_range() || it.is_unreadable();
  if (it.end_key() == end) {
    ++it;
  } else if (it.end_key() < end) {
    it.skip(end);
  }
  // What lies past `end` must keep its state, so an entry is put there unless one already begins
  // at that key or the range there is in the same state as the cleared one. Clearing [b, d) in an
  // empty map inserts a cleared entry at b and an unmodified one at d.
  const bool insert_end = (it.is_unmodified_range() || !it.is_conflict_range() || it.is_unreadable()) &&
                          (!it.key_at_begin() || it.begin_key() != end);
  // An entry at `end` that only continues the same state is erased too, which joins the two
  // ranges.
  const bool end_coalesce_clear =
      it.is_cleared_range() && it.begin_key() == end && it.is_conflict_range() && !it.is_unreadable();
  // Taken before erase(), which may remove the entry that `it` points to.
  const bool end_conflict = it.is_conflict_range();
  const bool end_cleared = it.is_cleared_range();
  const bool end_unreadable = it.is_unreadable();

  erase(insert_begin ? begin : after(begin), end_coalesce_clear ? after(end) : end);
  if (insert_begin) {
    Entry e;
    e.following_cleared = e.following_conflict = e.is_conflict = true;
    entries_.insert_or_assign(begin, std::move(e));
  }
  if (insert_end) {
    Entry e;
    e.following_cleared = end_cleared;
    e.following_conflict = e.is_conflict = end_conflict;
    e.following_unreadable = e.is_unreadable = end_unreadable;
    entries_.insert_or_assign(end, std::move(e));
  }
}

void WriteMap::clear_no_conflict(const std::string& begin, const std::string& end) {
  Iter it(*this);
  it.skip(begin);
  const bool insert_begin = !it.is_cleared_range() || it.is_unreadable();
  bool last_conflicted = it.is_conflict_range();
  bool conflicted = last_conflicted;
  // The keys where the cleared span's conflict state flips, so that the clear does not change it.
  // Clearing [b, g) over a conflict range [c, e) collects b, c and e, written back as no conflict,
  // conflict, no conflict. If the entry at `begin` can stay, the first key collected is already a
  // flip, hence the inverted start.
  std::vector<std::string> conflict_ranges;
  if (insert_begin) conflict_ranges.push_back(begin);
  else conflicted = !conflicted;
  while (it.end_key() < end) {
    ++it;
    if (last_conflicted != it.is_conflict_range()) {
      conflict_ranges.push_back(it.begin_key());
      last_conflicted = it.is_conflict_range();
    }
  }
  if (it.end_key() == end) ++it;
  // The second case is a cleared range that begins right after a written key, where the key
  // conflicts and the range does not. It has no entry of its own at `end`, and erasing the key's
  // entry would lose its state.
  const bool insert_end =
      ((it.is_unmodified_range() || it.is_unreadable()) && (!it.key_at_begin() || it.begin_key() != end)) ||
      (it.entry().is_conflict && !it.entry().following_conflict && it.begin_key() == end && !it.key_at_begin());
  const bool end_cleared = it.is_cleared_range();
  const bool end_coalesce_clear = it.is_cleared_range() && it.begin_key() == end &&
                                  it.is_conflict_range() == last_conflicted && !it.is_unreadable();
  const bool end_conflict = it.is_conflict_range();
  const bool end_unreadable = it.is_unreadable();

  erase(insert_begin ? begin : after(begin), end_coalesce_clear ? after(end) : end);
  for (const auto& k : conflict_ranges) {
    Entry e;
    e.following_cleared = true;
    e.following_conflict = e.is_conflict = conflicted;
    entries_.insert_or_assign(k, std::move(e));
    conflicted = !conflicted;
  }
  if (insert_end) {
    Entry e;
    e.following_cleared = end_cleared;
    e.following_conflict = e.is_conflict = end_conflict;
    e.following_unreadable = e.is_unreadable = end_unreadable;
    entries_.insert_or_assign(end, std::move(e));
  }
}

void WriteMap::add_unmodified_unreadable(const std::string& begin, const std::string& end) {
  Iter it(*this);
  it.skip(begin);
  // The same steps as clear(), with another target state: unmodified, unreadable and without
  // conflicts. Entries inside the span are erased along with their operations.
  const bool insert_begin = !it.is_unmodified_range() || it.is_conflict_range() || !it.is_unreadable();
  if (it.end_key() == end) {
    ++it;
  } else if (it.end_key() < end) {
    it.skip(end);
  }
  const bool insert_end = (it.is_cleared_range() || it.is_conflict_range() || !it.is_unreadable()) &&
                          (!it.key_at_begin() || it.begin_key() != end);
  const bool end_coalesce =
      it.is_unmodified_range() && it.begin_key() == end && !it.is_conflict_range() && it.is_unreadable();
  const bool end_conflict = it.is_conflict_range();
  const bool end_cleared = it.is_cleared_range();
  const bool end_unreadable = it.is_unreadable();

  erase(insert_begin ? begin : after(begin), end_coalesce ? after(end) : end);
  if (insert_begin) {
    Entry e;
    e.following_unreadable = e.is_unreadable = true;
    entries_.insert_or_assign(begin, std::move(e));
  }
  if (insert_end) {
    Entry e;
    e.following_cleared = end_cleared;
    e.following_conflict = e.is_conflict = end_conflict;
    e.following_unreadable = e.is_unreadable = end_unreadable;
    entries_.insert_or_assign(end, std::move(e));
  }
}

void WriteMap::add_conflict_range(const std::string& begin, const std::string& end) {
  empty_ = false;
  Iter it(*this);
  it.skip(begin);
  // Changes are gathered during the walk and made after it, so that the iterator stays valid and
  // the tests below see the old flags, even when `begin` and `end` fall in one range.
  std::vector<std::string> removals;
  std::vector<std::pair<std::string, Entry>> insertions;
  if (!it.entry().following_conflict || !it.entry().is_conflict) {
    if (it.key_at_begin() && it.begin_key() == begin) removals.push_back(begin);
    Entry e;
    if (it.is_operation()) e.stack = it.op();
    e.following_cleared = it.entry().following_cleared;
    e.following_conflict = e.is_conflict = true;
    e.following_unreadable = it.entry().following_unreadable;
    e.is_unreadable = it.entry().is_unreadable;
    insertions.emplace_back(begin, std::move(e));
  }
  while (it.end_key() < end) {
    ++it;
    // Only a segment that starts at its entry's key is taken, so an entry with both a key and a
    // range is handled once. Its operations are kept.
    if (it.key_at_begin() && (!it.entry().following_conflict || !it.entry().is_conflict)) {
      Entry e = it.entry();
      e.following_conflict = e.is_conflict = true;
      removals.push_back(it.key());
      insertions.emplace_back(it.key(), std::move(e));
    }
  }
  // The last segment was not fully conflicting, so an entry at `end` gives the rest of it the old
  // flags back, unless one already starts there.
  if (!it.entry().following_conflict || !it.entry().is_conflict) {
    const bool cleared = it.entry().following_cleared;
    const bool unreadable = it.entry().is_unreadable;
    const bool following_unreadable = it.entry().following_unreadable;
    ++it;
    if (!it.key_at_begin() || it.begin_key() != end) {
      Entry e;
      e.following_cleared = cleared;
      e.following_unreadable = following_unreadable;
      e.is_unreadable = unreadable;
      insertions.emplace_back(end, std::move(e));
    }
  }
  for (const auto& k : removals) entries_.erase(k);
  for (auto& [k, e] : insertions) entries_.insert_or_assign(k, std::move(e));
}

Op WriteMap::coalesce(const Op& existing, const Op& incoming) {
  const int t = incoming.type;
  if (t == kSetValue || t == kVersionstampedValue) return incoming;
  // The comparison needs a known value, so the operation below must be a set; it either stays as
  // it is or becomes a set of nothing.
  if (t == kCompareAndClear) {
    if (existing.type != kSetValue) throw Error(code::operation_failed);
    auto r = apply_op(t, existing.value, *incoming.value);
    return r ? existing : Op{kSetValue, std::nullopt};
  }
  if (existing.type != kSetValue && existing.type != t) throw Error(code::operation_failed);
  // Folding onto a set gives a set: 05 and then an add of 03 is a set of 08. Two adds of 05 and 03
  // give one add of 08, still waiting for the stored value.
  return Op{existing.type == kSetValue ? kSetValue : t, apply_op(t, existing.value, *incoming.value)};
}

void WriteMap::coalesce_over(OpStack& stack, const Op& incoming) {
  const Op& top = stack.back();
  if (top.type == incoming.type && incoming.type != kCompareAndClear) {
    // Adding 01 and then 01 00 stays as two operations, because the first cuts the value to one
    // byte before the second extends it.
    if (non_associative(top.type) && top.value && top.value->size() != incoming.value->size())
      stack.push_back(incoming);
    else
      stack.back() = coalesce(top, incoming);
  } else if (is_atomic(incoming.type) && is_atomic(top.type)) {
    stack.push_back(incoming);
  } else {
    stack.back() = coalesce(top, incoming);
  }
}

Op WriteMap::coalesce_under(const OpStack& stack, const std::optional<std::string>& value) {
  // A lone set or versionstamped operation needs no base and is returned as it is. Otherwise the
  // base value is treated as a set and the stack is folded onto it from the bottom up; a missing
  // base is a set of nothing.
  if (!Iter::dependent(stack) && stack.size() == 1) return stack[0];
  Op cur{kSetValue, value};
  for (const auto& op : stack) cur = coalesce(cur, op);
  return cur;
}

// ---- snapshot cache --------------------------------------------------------

SnapshotCache::SnapshotCache() {
  // An entry is a span whose contents are known, from its key to `end`, with the rows found in it;
  // the keys between spans are unknown. These two sentinels, the first of them zero-length, give
  // the searches a neighbour on both sides.
  entries_.emplace(kAllKeysBegin, Entry{kAllKeysBegin, {}});
  entries_.emplace(kAllKeysEnd, Entry{after(kAllKeysEnd), {}});
}

bool SnapshotCache::empty() const {
  for (const auto& [b, e] : entries_)
    if (b != e.end && b < kAllKeysEnd) return false;
  return true;
}

std::string SnapshotCache::Iter::begin_key() const {
  // Offset 0 is the unknown range before the span and 1 the empty range up to its first row. From
  // then on even offsets are rows and odd ones the gaps after them: row 0 is at 2, row 1 at 4.
  if (offset_ == 0) return std::prev(it_)->second.end;
  if (offset_ == 1) return it_->first;
  const std::string& k = it_->second.values[(offset_ - 2) >> 1].key;
  return (offset_ & 1) ? after(k) : k;
}

std::string SnapshotCache::Iter::end_key() const {
  if (offset_ == 0) return it_->first;
  if (offset_ == it_->second.segments() - 1) return it_->second.end;
  const std::string& k = it_->second.values[(offset_ - 1) >> 1].key;
  return (offset_ & 1) ? k : after(k);
}

SnapshotCache::Iter& SnapshotCache::Iter::operator++() {
  const std::string original = end_key();
  // Some segments hold no key, such as the gap before a row that starts its span or the unknown
  // range between two spans that touch. Stepping until the end key changes passes over them.
  do {
    ++offset_;
    if (offset_ == it_->second.segments()) {
      offset_ = 0;
      ++it_;
    }
  } while (end_key() == original);
  return *this;
}

SnapshotCache::Iter& SnapshotCache::Iter::operator--() {
  const std::string original = begin_key();
  do {
    --offset_;
    if (offset_ < 0) {
      --it_;
      offset_ = it_->second.segments() - 1;
    }
  } while (begin_key() == original);
  return *this;
}

void SnapshotCache::Iter::skip(std::string_view key) {
  if (key == kAllKeysEnd) {
    it_ = std::prev(map_->end());
    offset_ = 1;
    return;
  }
  it_ = std::prev(map_->upper_bound(key));
  // The key lies past the nearest span, so it is in the unknown range that belongs to the next
  // entry.
  if (key >= std::string_view(it_->second.end)) {
    offset_ = 0;
    ++it_;
  } else {
    const auto& v = it_->second.values;
    auto pos = std::lower_bound(v.begin(), v.end(), key, [](const KeyValue& kv, std::string_view k) { return kv.key < k; });
    int idx = static_cast<int>(pos - v.begin());
    // In a span with rows c and f, the key f has index 1 and gives offset 4, its row; d also has
    // index 1 but gives 3, the gap between the two.
    offset_ = idx * 2 + 1 + (pos != v.end() && pos->key == key ? 1 : 0);
  }
}

void SnapshotCache::Iter::skip_contiguous(std::string_view key) {
  const auto& v = it_->second.values;
  // Moves ahead to the last row below `key`, or stays. The current row must be the starting point:
  // its offset halved is the index of the next one. From c among rows c, f and h with the key g,
  // the search finds h at index 2, and offset 4 is f.
  auto pos = std::lower_bound(v.begin() + offset_ / 2, v.end(), key,
                              [](const KeyValue& kv, std::string_view k) { return kv.key < k; });
  offset_ = 2 * static_cast<int>(pos - v.begin());
}

void SnapshotCache::Iter::skip_contiguous_back(std::string_view key) {
  const auto& v = it_->second.values;
  // Moves back to the first row at or after `key`, or stays when no earlier row qualifies. From h
  // with the key d, f has index 1 and offset 4.
  auto pos = std::lower_bound(v.begin(), v.begin() + offset_ / 2 - 1, key,
                              [](const KeyValue& kv, std::string_view k) { return kv.key < k; });
  offset_ = 2 * static_cast<int>(pos - v.begin()) + 2;
}

bool SnapshotCache::insert(const std::string& key, const std::optional<std::string>& value) {
  Iter it(*this);
  it.skip(key);
  // What is already known is kept, and false tells the caller that nothing was added.
  if (!it.is_unknown_range()) return false;
  if (value)
    entries_.insert_or_assign(key, Entry{after(key), {KeyValue{key, *value}}});
  else
    entries_.insert_or_assign(key, Entry{after(key), {}});
  return true;
}

bool SnapshotCache::insert(const std::string& b, const std::string& e, std::vector<KeyValue> values) {
  if (b >= e) return false;
  Iter itb(*this);
  itb.skip(b);
  Iter ite = itb;
  ite.skip(e);
  auto by_key = [](const KeyValue& kv, std::string_view k) { return kv.key < k; };
  std::string begin = b;
  // If b falls inside a known span, the new one starts where that span ends and the rows before
  // that point are dropped. A span that begins exactly at b is replaced instead.
  if (!itb.is_unknown_range() && itb.it_->first != b) {
    begin = itb.it_->second.end;
    values.erase(values.begin(), std::lower_bound(values.begin(), values.end(), std::string_view(begin), by_key));
    itb.next_unknown();
  }
  std::string end = e;
  if (!ite.is_unknown_range()) {
    // The span that holds e is kept, and the new one stops at its beginning. If everything was
    // known already, `begin` is no longer below `end` and nothing is inserted.
    ite.prev_unknown();
    end = ite.end_key();
    values.erase(std::lower_bound(values.begin(), values.end(), std::string_view(end), by_key), values.end());
  }
  if (begin < end) {
    const bool add_begin = begin != kAllKeysBegin && itb.it_->first == kAllKeysBegin;
    // Known spans in between are removed, since the new rows cover them.
    entries_.erase(itb.it_, ite.it_);
    entries_.insert_or_assign(begin, Entry{end, std::move(values)});
    // Puts the sentinel at the empty key back if the erase took it; skip() steps back from
    // upper_bound() and needs an entry there.
    if (add_begin) entries_.emplace(kAllKeysBegin, Entry{kAllKeysBegin, {}});
    return true;
  }
  return false;
}

// ---- merged iterator -------------------------------------------------------

namespace {
// Rows of the merged view by segment types: writes (unmodified, cleared,
// independent, dependent) over the cache (unknown, empty, kv).
constexpr RywIterator::Type kTypeMap[12] = {
    RywIterator::Unknown, RywIterator::Empty, RywIterator::Kv,  //
    RywIterator::Empty,   RywIterator::Empty, RywIterator::Empty,  //
    RywIterator::Kv,      RywIterator::Kv,    RywIterator::Kv,  //
    RywIterator::Unknown, RywIterator::Kv,    RywIterator::Kv,
};
int compare(const std::string& a, const std::string& b) { return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1); }
}  // namespace

RywIterator::Type RywIterator::type() const {
  if (is_unreadable()) throw Error(kAccessedUnreadable);
  // A dependent write over an unknown range is unknown itself, as its result needs the stored
  // value. Cleared and independent writes hide whatever the cache says.
  return kTypeMap[writes_.type() * 3 + cache_.type()];
}

// Returns null when the operations leave no value, as a compare-and-clear can, even though type()
// reports Kv. A computed row lives in `temp_` and lasts only until the next one is computed. A
// dependent write over an unknown range has no base here and must be read into the cache first.
const KeyValue* RywIterator::kv() {
  if (is_unreadable()) throw Error(kAccessedUnreadable);
  if (writes_.is_unmodified_range()) return cache_.kv();
  Op r = (writes_.is_independent() || cache_.is_empty_range())
             ? WriteMap::coalesce_under(writes_.op(), std::nullopt)
             : WriteMap::coalesce_under(writes_.op(), cache_.kv()->value);
  if (!r.value) return nullptr;
  temp_ = KeyValue{writes_.begin_key(), std::move(*r.value)};
  return &temp_;
}

RywIterator& RywIterator::operator++() {
  // The merged segment ends where the first of the two ends, so that side advances, or both on a
  // tie. If the cache ends at c and the write segment at f, the cache now begins at c, after the
  // write segment's beginning, so begin_cmp_ is 1, the negated end_cmp_.
  if (end_cmp_ <= 0) ++cache_;
  if (end_cmp_ >= 0) ++writes_;
  begin_cmp_ = -end_cmp_;
  end_cmp_ = compare(cache_.end_key(), writes_.end_key());
  return *this;
}

RywIterator& RywIterator::operator--() {
  if (begin_cmp_ >= 0) --cache_;
  if (begin_cmp_ <= 0) --writes_;
  end_cmp_ = -begin_cmp_;
  begin_cmp_ = compare(cache_.begin_key(), writes_.begin_key());
  return *this;
}

void RywIterator::skip(std::string_view key) {
  cache_.skip(key);
  writes_.skip(key);
  update_cmp();
}

void RywIterator::skip_contiguous(std::string_view key) {
  if (is_kv() && writes_.is_unmodified_range()) {
    std::string we = writes_.end_key();
    // The jump is held to the current write segment, so `writes_` need not move and no written key
    // is passed over.
    cache_.skip_contiguous(std::min<std::string_view>(key, we));
    update_cmp();
  }
}

void RywIterator::skip_contiguous_back(std::string_view key) {
  if (is_kv() && writes_.is_unmodified_range()) {
    std::string wb = after(writes_.begin_key());
    // Going back, the limit is just past the beginning of the write segment.
    cache_.skip_contiguous_back(std::max<std::string_view>(key, wb));
    update_cmp();
  }
}

void RywIterator::update_cmp() {
  // After a jump both comparisons are made afresh, because the shortcut in the step operators
  // holds only for single steps.
  begin_cmp_ = compare(cache_.begin_key(), writes_.begin_key());
  end_cmp_ = compare(cache_.end_key(), writes_.end_key());
}

}  // namespace tolvin::fdb::embedded
