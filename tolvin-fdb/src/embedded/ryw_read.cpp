// Derived from FoundationDB's client read-your-writes code, Copyright
// 2013-2022 Apple Inc. and the FoundationDB project authors, Apache License
// 2.0 (see LICENSE.FoundationDB); translated to C++20 for this engine and
// changed.

// The client's read algorithms over the cache and the writes.
#include <algorithm>
#include <climits>

#include "embedded/ryw.hpp"

namespace tolvin::fdb::embedded {

namespace {

// Upper bound of the byte limit sent with one storage request, however far set_request_limits has
// doubled the caller's own limit.
constexpr int kReplyByteLimit = 80'000;
const std::string kAllKeysBegin;
// Sorts above kMaxKey. The known_range functions also use it as a begin that nothing has lowered
// yet, which makes the range come out empty.
const std::string kAllKeysEnd("\xff\xff", 2);
const std::string kMaxKey("\xff", 1);

using It = RywIterator;

// The unknown range just before the next nontrivial known range, at most
// `limit` segments away; the number of single-key empty ranges passed.
int skip_uncached(It& it, const It& end, int limit) {
  // b and e delimit the stretch under test, which is a single key when e is the key right after b.
  // The walk starts on an unknown range, as both range reads ensure, so stepping back has
  // somewhere to stop.
  std::string b = it.begin_key();
  std::string e = it.end_key();
  int single = 0;
  while (it != end && --limit >= 0) {
    if (it.is_unreadable() || it.is_empty_range()) {
      if (it.is_unreadable() || !is_key_after(e, b)) {
        while (it.is_unreadable() || !it.is_unknown_range()) --it;
        return single;
      }
      ++single;
    } else {
      // b moves only past segments that are not empty. Two adjacent cleared keys, c and c\0, are
      // therefore measured together from c to c\0\0, which is more than one key and ends the walk.
      b = e;
    }
    ++it;
    e = it.end_key();
  }
  while (it.is_unreadable() || !it.is_unknown_range()) --it;
  return single;
}

// Mirror of skip_uncached towards lower keys: here e stays at the upper end of a run of empty
// segments while b moves down.
int skip_uncached_back(It& it, const It& end, int limit) {
  std::string b = it.begin_key();
  std::string e = it.end_key();
  int single = 0;
  while (it != end && --limit >= 0) {
    if (it.is_unreadable() || it.is_empty_range()) {
      if (it.is_unreadable() || !is_key_after(e, b)) {
        while (it.is_unreadable() || !it.is_unknown_range()) ++it;
        return single;
      }
      ++single;
    } else {
      e = b;
    }
    --it;
    b = it.begin_key();
  }
  while (it.is_unreadable() || !it.is_unknown_range()) ++it;
  return single;
}

// Counts the single-key empty ranges above the position, up to max_clears, and stops at an
// unreadable segment, a wider empty range or kMaxKey. The iterator is a copy, so the caller keeps
// its place.
int count_uncached(It it, int max_clears) {
  if (max_clears <= 0) return 0;
  std::string b = it.begin_key();
  std::string e = it.end_key();
  int single = 0;
  while (e < kMaxKey) {
    if (it.is_unreadable() || it.is_empty_range()) {
      if (it.is_unreadable() || !is_key_after(e, b)) return single;
      if (++single >= max_clears) return max_clears;
    } else {
      b = e;
    }
    ++it;
    e = it.end_key();
  }
  return single;
}

// The same count towards lower keys, down to the start of the keyspace.
int count_uncached_back(It it, int max_clears) {
  if (max_clears <= 0) return 0;
  std::string b = it.begin_key();
  std::string e = it.end_key();
  int single = 0;
  while (b > kAllKeysBegin) {
    if (it.is_unreadable() || it.is_empty_range()) {
      if (it.is_unreadable() || !is_key_after(e, b)) return single;
      if (++single >= max_clears) return max_clears;
    } else {
      e = b;
    }
    --it;
    b = it.begin_key();
  }
  return single;
}

// Row sums are made in 64 bits and cut to INT_MAX here, so a large limit plus additional rows
// cannot wrap to a negative one.
int clamp_int(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT_MAX)); }

// Turns what is left of the caller's limits into those of one storage request. additional_rows
// covers rows that will be read but not returned, and offset is the least number of rows that lets
// the selector resolve. With 10 rows left, 3 additional and offset 2, the request asks for 13
// rows, at least 4 of them whatever the byte limit.
void set_request_limits(Limits& l, int64_t additional_rows, int offset, int request_count) {
  l.min_rows = clamp_int(std::max<int64_t>(1 + additional_rows, offset));
  if (l.has_rows()) l.rows = clamp_int(std::max<int64_t>(std::max(1, l.rows) + additional_rows, offset));
  // The byte budget is spent but rows are still needed, so the request drops the byte limit and is
  // bounded by rows instead.
  if (l.bytes == 0) {
    l.bytes = -1;
    if (!l.has_rows()) l.rows = clamp_int(std::max<int64_t>(std::max(1, l.rows) + additional_rows, offset));
  } else if (l.has_bytes()) {
    // The byte limit doubles with each request of the same read: 1000 bytes become 8000 at
    // request_count 3, and at 7 the 128000 is cut to kReplyByteLimit. The shift stops at 20 and is
    // done in 64 bits, so it cannot overflow.
    l.bytes = static_cast<int>(
        std::min<int64_t>(static_cast<int64_t>(l.bytes) << std::min(request_count, 20), kReplyByteLimit));
  }
}

// The part of the keyspace a forward storage reply describes completely.
Range known_range(const Reply& r, const Sel& begin, const Sel& end) {
  // A begin offset of at most 1 leaves no unseen row between the first row and begin.key. With a
  // larger offset some rows were skipped unseen, so the range can start no lower than the first
  // row returned.
  std::string b = begin.offset <= 1 ? begin.key : kAllKeysEnd;
  std::string e = !r.more && end.offset >= 1 ? end.key : kAllKeysBegin;
  if (r.read_to_begin) b = kAllKeysBegin;
  if (r.read_through_end) e = kAllKeysEnd;
  if (!r.kvs.empty()) {
    b = std::min(b, r.kvs.front().key);
    // With more set, knowledge ends just after the last row: rows b and d of a read up to m give
    // an end of d\0. Without it nothing lies between d and m, so the end is m.
    if (r.read_through) e = std::max(e, *r.read_through);
    else e = !r.more && r.kvs.back().key < e ? e : after(r.kvs.back().key);
  }
  if (b >= e) return {};
  return {b, e};
}

// Counterpart for a reverse reply, whose rows descend: front() is the highest row and back() the
// lowest. Here more cuts the lower edge, so a cut reply is known from its last row upwards.
Range known_range_back(const Reply& r, const Sel& begin, const Sel& end) {
  std::string b = !r.more && begin.offset <= 1 ? begin.key : kAllKeysEnd;
  std::string e = end.offset >= 1 ? end.key : kAllKeysBegin;
  if (r.read_to_begin) b = kAllKeysBegin;
  if (r.read_through_end) e = kAllKeysEnd;
  if (!r.kvs.empty()) {
    if (r.read_through) b = std::min(*r.read_through, b);
    else b = !r.more && r.kvs.back().key > b ? b : r.kvs.back().key;
    e = r.kvs.front().key < e ? e : after(r.kvs.front().key);
  }
  if (b >= e) return {};
  return {b, e};
}

}  // namespace

// Moves a selector as far as known segments allow, leaving the iterator where the knowledge ends
// or the selector resolves. With pairs b, d and f known, key a with offset 3 passes b and d and
// becomes f with offset 1. At an unknown or unreadable segment it stops with the remaining offset,
// so callers run it again after each storage reply.
void Ryw::resolve_from_cache(Sel& key, It& it, bool* read_to_begin, bool* read_through_end, int* actual_offset) {
  key.remove_or_equal();
  // An offset of 1 on entry has nothing left to count, so the caller's actual_offset keeps its
  // earlier value.
  const bool already_exhausted = key.offset == 1;
  it.skip(key.key);
  // A backward selector looks below its key, so when a segment starts exactly at the key the
  // search begins in the one before it.
  if (key.offset <= 0 && it.begin_key() == key.key && key.key != kAllKeysBegin) --it;
  std::string keykey = key.key;
  bool changed = false;
  while (key.offset > 1 && !it.is_unreadable() && !it.is_unknown_range() && it.end_key() < kMaxKey) {
    if (it.is_kv()) --key.offset;
    ++it;
    keykey = it.begin_key();
    changed = true;
  }
  while (key.offset < 1 && !it.is_unreadable() && !it.is_unknown_range() && it.begin_key() != kAllKeysBegin) {
    if (it.is_kv()) {
      ++key.offset;
      // The pair that brings the offset to 1 is the answer itself, so the key becomes its begin
      // and the iterator stays on it. With c and e known, key m with offset -1 passes e and ends
      // on c.
      if (key.offset == 1) {
        keykey = it.begin_key();
        changed = true;
        break;
      }
    }
    --it;
    keykey = it.end_key();
    changed = true;
  }
  if (!already_exhausted) *actual_offset = key.offset;
  // The loops above end on a known segment with offset still below 1 only at the start of the
  // keyspace, so the selector is clamped there and the caller told through the flag.
  if (!it.is_unreadable() && !it.is_unknown_range() && key.offset < 1) {
    *read_to_begin = true;
    key.key = kAllKeysBegin;
    key.offset = 1;
    return;
  }
  // The same at the upper edge: too few pairs remain, and the selector is clamped to kMaxKey.
  if (!it.is_unreadable() && !it.is_unknown_range() && key.offset > 1) {
    *read_through_end = true;
    key.key = kMaxKey;
    key.offset = 1;
    return;
  }
  // Known-empty space holds no row, so the key slides to the next pair or unknown range, which
  // keeps later requests from covering it again.
  while (!it.is_unreadable() && it.is_empty_range() && it.end_key() < kMaxKey) {
    ++it;
    keykey = it.begin_key();
    changed = true;
  }
  // If no segment was crossed, the key keeps its own place inside the segment instead of being
  // rounded to the segment's edge.
  if (changed) key.key = keykey;
}

// Storage is asked only if neither the writes nor the cache settle the key. The iterator is left
// on the key, which get relies on for the read conflict.
std::optional<std::string> Ryw::read_value(const std::string& key, It& it) {
  it.skip(key);
  // Taken before the cache changes, since it decides afterwards whether the stored value still
  // needs operations applied to it.
  const bool dependent = it.is_dependent();
  if (it.is_kv()) {
    const KeyValue* kv = it.kv();
    if (kv) return kv->value;
    return std::nullopt;
  }
  if (it.is_empty_range()) return std::nullopt;
  std::optional<std::string> res = storage_->get(key);
  // An absent result is recorded as well, so a repeated read of a missing key can be answered from
  // the cache.
  cache_.insert(key, res);
  if (!dependent) return res;
  // A dependent write at the key: its value is the operations over the one read.
  it.skip(key);
  const KeyValue* kv = it.kv();
  if (kv) return kv->value;
  return std::nullopt;
}

// Resolves a selector by a one-row range read, forward for a positive offset and backward
// otherwise. Results off either edge become kAllKeysBegin or kMaxKey.
std::string Ryw::read_key(Sel sel, It& it) {
  Limits one;
  one.rows = 1;
  if (sel.offset > 0) {
    Reply r = range_forward(sel, Sel::fge(kMaxKey), one, it);
    if (r.read_to_begin) return kAllKeysBegin;
    if (r.read_through_end || r.kvs.empty()) return kMaxKey;
    return r.kvs.front().key;
  }
  // The selector becomes the exclusive end of a reverse read, hence one step further. The last key
  // below m (offset 0) turns into an end at the first key not below m, and the first row under
  // that end is the answer.
  ++sel.offset;
  Reply r = range_back(Sel::fge(kAllKeysBegin), sel, one, it);
  if (r.read_through_end) return kMaxKey;
  if (r.read_to_begin || r.kvs.empty()) return kAllKeysBegin;
  return r.kvs.front().key;
}

// it walks from begin and it_end marks the end's position. Storage rows are not returned directly:
// they go into the cache, both selectors are resolved again, and the loop hands the rows out from
// the merged view, so the writes are applied in one place.
Reply Ryw::range_forward(Sel begin, Sel end, Limits limits, It& it) {
  It it_end = it;
  Reply result;
  int64_t additional_rows = 0;
  int items_past_end = 0;
  int request_count = 0;
  bool read_to_begin = false, read_through_end = false;
  int actual_begin_offset = begin.offset, actual_end_offset = end.offset;

  resolve_from_cache(begin, it, &read_to_begin, &read_through_end, &actual_begin_offset);
  resolve_from_cache(end, it_end, &read_to_begin, &read_through_end, &actual_end_offset);

  if (actual_begin_offset >= actual_end_offset && begin.key >= end.key) return {};
  if ((begin.is_first_greater_or_equal() && begin.key == kMaxKey) ||
      (end.is_first_greater_or_equal() && end.key == kAllKeysBegin)) {
    Reply r;
    r.read_to_begin = read_to_begin;
    r.read_through_end = read_through_end;
    return r;
  }
  // The keys are crossed, but an end with an offset may still resolve past begin, so it is
  // resolved first to tell an empty range from a real one.
  if (!end.is_first_greater_or_equal() && begin.key > end.key) {
    std::string resolved = read_key(end, it);
    if (resolved == kAllKeysBegin) read_to_begin = true;
    if (resolved == kMaxKey) read_through_end = true;
    if (begin.key >= resolved && !begin.is_backward()) return {};
    if (resolved == kAllKeysBegin) {
      Reply r;
      r.read_to_begin = read_to_begin;
      r.read_through_end = read_through_end;
      return r;
    }
    // read_key has moved it and may have added to the cache, so both positions have to be found
    // anew.
    resolve_from_cache(begin, it, &read_to_begin, &read_through_end, &actual_begin_offset);
    resolve_from_cache(end, it_end, &read_to_begin, &read_through_end, &actual_end_offset);
  }

  for (;;) {
    if (result.kvs.empty() && actual_begin_offset >= actual_end_offset && begin.key >= end.key) return {};
    if (end.offset <= 1 && end.key == kAllKeysBegin) {
      Reply r;
      r.read_to_begin = read_to_begin;
      r.read_through_end = read_through_end;
      return r;
    }
    if ((begin.offset >= end.offset && begin.key >= end.key) || (begin.offset >= 1 && begin.key >= kMaxKey)) {
      if (end.is_first_greater_or_equal()) break;
      if (result.kvs.empty()) break;
      std::string resolved = read_key(end, it);
      if (resolved == kAllKeysBegin) read_to_begin = true;
      if (resolved == kMaxKey) read_through_end = true;
      // The rows collected may run past the end selector's real position. Replacing it with its
      // resolved key lets the trimming after the loop cut them.
      end = Sel::fge(resolved);
      break;
    }
    if (!it.is_unreadable() && !it.is_unknown_range() && it.begin_key() > it_end.begin_key()) {
      if (end.is_first_greater_or_equal()) break;
      Reply r;
      r.read_to_begin = read_to_begin;
      r.read_through_end = read_through_end;
      return r;
    }
    // For an end offset below 1 the real end lies 1 - offset rows before end.key. With offset -1,
    // two further rows must be seen beyond the limit before the rows handed out are known to lie
    // inside the range.
    if (limits.reached() && items_past_end >= 1 - end.offset) break;
    if (it == it_end && ((!it.is_unreadable() && !it.is_unknown_range()) ||
                         (begin.offset > 0 && end.is_first_greater_or_equal() && end.key == it.begin_key())))
      break;

    if (it.is_unknown_range()) {
      // The byte budget is spent, the minimum row count is met and the next range is unknown: stop
      // with more set rather than make another request.
      if (limits.has_bytes() && limits.satisfied_min_rows() && !result.kvs.empty() &&
          items_past_end >= 1 - end.offset) {
        result.more = true;
        break;
      }
      It uc_end = it;
      int single_clears = 0;
      // The first request allows for no cleared keys; later ones allow 2, 4, 8 and so on, so reads
      // that keep meeting cleared keys take in larger stretches. The extra 100 below are segments
      // to look through, not cleared keys.
      const int clear_limit = request_count ? 1 << std::min(request_count, 20) : 0;
      if (it.begin_key() < it_end.begin_key())
        single_clears = std::min(skip_uncached(uc_end, it_end, clear_limit + 100), clear_limit);

      Sel read_end;
      if (uc_end != it_end) {
        read_end = Sel::fge(uc_end.end_key());
        // Rows the end selector will step back over are read in addition to those the caller
        // wants.
        if (end.offset < 1) additional_rows += 1 - end.offset;
      } else if (end.offset < 1) {
        read_end = Sel::fge(end.key);
        additional_rows += 1 - end.offset;
      } else {
        read_end = end;
        if (end.offset > 1) {
          single_clears += count_uncached(uc_end, clear_limit - single_clears);
          // Storage does not know the transaction's clears and counts those keys as rows. With two
          // cleared keys ahead, an end offset of 3 is sent as 5 so that it still reaches far
          // enough.
          read_end.offset += single_clears;
        }
      }
      // Each cleared key may also use up one row of the reply, so the row limit grows by the same
      // number.
      additional_rows += single_clears;

      Sel read_begin;
      if (begin.is_first_greater_or_equal()) {
        // begin itself moves up to the unknown range, so keys already handled are not requested
        // again.
        std::string ib = it.begin_key();
        std::string k = ib > begin.key ? ib : begin.key;
        begin = Sel::fge(k);
        read_begin = begin;
      } else if (begin.offset > 1) {
        // The read starts plainly at the key, with offset - 1 more rows; resolve_from_cache then
        // counts them off and finds the real begin in the cache.
        read_begin = Sel::fge(begin.key);
        additional_rows += begin.offset - 1;
      } else {
        read_begin = begin;
        single_clears = count_uncached_back(it, clear_limit);
        // Cleared keys below the position do not count for the merged view but do for storage, so
        // the begin offset goes further back by their number: 0 with two cleared keys is sent as
        // -2.
        read_begin.offset -= single_clears;
        additional_rows += single_clears;
      }
      // Moving begin up or taking a bare end key can cross the two; an empty request is sent
      // rather than an inverted one.
      if (read_end.key < read_begin.key) read_end.key = read_begin.key;

      Limits request = limits;
      // 2 - offset rows reach from the resolved begin to the first row at or above the key. For
      // offset -2 that is three rows below the key and one above, four in all.
      set_request_limits(request, additional_rows, 2 - read_begin.offset, request_count);
      ++request_count;
      additional_rows = 0;
      Reply snap = storage_->get_range(read_begin, read_end, request, false);
      // Must come before the insert, which moves the reply's rows away.
      Range known = known_range(snap, read_begin, read_end);
      cache_.insert(known.first, known.second, std::move(snap.kvs));
      resolve_from_cache(begin, it, &read_to_begin, &read_through_end, &actual_begin_offset);
      resolve_from_cache(end, it_end, &read_to_begin, &read_through_end, &actual_end_offset);
    } else if (it.is_kv()) {
      const KeyValue* start = it.kv();
      // The key's operations clear it, so it yields no row and costs nothing against the limits.
      if (start == nullptr) {
        ++it;
        continue;
      }
      // Contiguous pairs of the cache are handed out as one run (a pair the
      // writes made is a run of one).
      const KeyValue one = *start;
      // The run is bounded by end.key only once the end is resolved; otherwise rows beyond it may
      // be taken and are cut at the end.
      it.skip_contiguous(end.is_first_greater_or_equal() ? end.key : kMaxKey);
      const KeyValue* last = it.kv();
      const bool cached_run = last != start;
      if (!cached_run) start = last = &one;
      const int max_count = static_cast<int>(last - start) + 1;
      int count = 0;
      for (; count < max_count && !limits.reached(); ++count) {
        limits.decrement(start[count]);
        result.kvs.push_back(start[count]);
      }
      // Rows of the run that the limits left out still count as seen past the end, which the stop
      // test above needs.
      items_past_end += max_count - count;
      ++it;
    } else {
      ++it;
    }
  }

  result.more = result.more || limits.reached();
  if (end.is_first_greater_or_equal()) {
    // A dropped row lies at or past the end, which proves the range was read to its end, so more
    // is withdrawn even if the limits were reached.
    auto keep = std::lower_bound(result.kvs.begin(), result.kvs.end(), end.key,
                                 [](const KeyValue& kv, const std::string& k) { return kv.key < k; });
    if (keep != result.kvs.end()) result.more = false;
    result.kvs.erase(keep, result.kvs.end());
  }
  result.read_to_begin = read_to_begin;
  result.read_through_end = !result.more && read_through_end;
  return result;
}

// Mirror of range_forward with the roles exchanged: it walks down from end, it_end marks begin,
// and a begin offset above 1 is what needs additional rows, offset - 1 of them, seen past the
// limit.
Reply Ryw::range_back(Sel begin, Sel end, Limits limits, It& it) {
  It it_end = it;
  Reply result;
  int64_t additional_rows = 0;
  int items_past_begin = 0;
  int request_count = 0;
  bool read_to_begin = false, read_through_end = false;
  int actual_begin_offset = begin.offset, actual_end_offset = end.offset;

  resolve_from_cache(end, it, &read_to_begin, &read_through_end, &actual_end_offset);
  resolve_from_cache(begin, it_end, &read_to_begin, &read_through_end, &actual_begin_offset);

  if (actual_begin_offset >= actual_end_offset && begin.key >= end.key) return {};
  if ((begin.is_first_greater_or_equal() && begin.key == kMaxKey) ||
      (end.is_first_greater_or_equal() && end.key == kAllKeysBegin)) {
    Reply r;
    r.read_to_begin = read_to_begin;
    r.read_through_end = read_through_end;
    return r;
  }
  if (!begin.is_first_greater_or_equal() && begin.key > end.key) {
    std::string resolved = read_key(begin, it);
    if (resolved == kAllKeysBegin) read_to_begin = true;
    if (resolved == kMaxKey) read_through_end = true;
    if (resolved >= end.key && end.offset <= 1) return {};
    if (resolved == kMaxKey) {
      Reply r;
      r.read_to_begin = read_to_begin;
      r.read_through_end = read_through_end;
      return r;
    }
    resolve_from_cache(end, it, &read_to_begin, &read_through_end, &actual_end_offset);
    resolve_from_cache(begin, it_end, &read_to_begin, &read_through_end, &actual_begin_offset);
  }

  for (;;) {
    if (result.kvs.empty() && actual_begin_offset >= actual_end_offset && begin.key >= end.key) return {};
    if (!begin.is_backward() && begin.key >= kMaxKey) {
      Reply r;
      r.read_to_begin = read_to_begin;
      r.read_through_end = read_through_end;
      return r;
    }
    if ((begin.offset >= end.offset && begin.key >= end.key) || (end.offset <= 1 && end.key == kAllKeysBegin)) {
      if (begin.is_first_greater_or_equal()) break;
      if (result.kvs.empty()) break;
      std::string resolved = read_key(begin, it);
      if (resolved == kAllKeysBegin) read_to_begin = true;
      if (resolved == kMaxKey) read_through_end = true;
      begin = Sel::fge(resolved);
      break;
    }
    if (items_past_begin >= begin.offset - 1 && !it.is_unreadable() && !it.is_unknown_range() &&
        it.begin_key() < it_end.begin_key()) {
      if (begin.is_first_greater_or_equal()) break;
      Reply r;
      r.read_to_begin = read_to_begin;
      r.read_through_end = read_through_end;
      return r;
    }
    if (limits.reached() && items_past_begin >= begin.offset - 1) break;
    // end is exclusive, so a segment that starts at end.key holds nothing of the range and the
    // walk begins in the one below.
    if (end.is_first_greater_or_equal() && end.key == it.begin_key()) {
      if (items_past_begin >= begin.offset - 1 && it == it_end) break;
      --it;
    }

    if (it.is_unknown_range()) {
      if (limits.has_bytes() && !result.kvs.empty() && items_past_begin >= begin.offset - 1) {
        result.more = true;
        break;
      }
      It uc_end = it;
      int single_clears = 0;
      const int clear_limit = request_count ? 1 << std::min(request_count, 20) : 0;
      if (it.begin_key() > it_end.begin_key())
        single_clears = std::min(skip_uncached_back(uc_end, it_end, clear_limit + 100), clear_limit);

      Sel read_begin;
      if (uc_end != it_end) {
        read_begin = Sel::fge(uc_end.begin_key());
        if (begin.offset > 1) additional_rows += begin.offset - 1;
      } else if (begin.offset > 1) {
        read_begin = Sel::fge(begin.key);
        additional_rows += begin.offset - 1;
      } else {
        read_begin = begin;
        if (begin.offset < 1) {
          single_clears += count_uncached_back(uc_end, clear_limit - single_clears);
          // The unresolved begin counts backwards over storage rows, including those cleared here,
          // so its offset is lowered by the cleared keys.
          read_begin.offset -= single_clears;
        }
      }
      additional_rows += single_clears;

      Sel read_end;
      if (end.is_first_greater_or_equal()) {
        std::string ie = it.end_key();
        std::string k = ie < end.key ? ie : end.key;
        end = Sel::fge(k);
        read_end = end;
      } else if (end.offset < 1) {
        read_end = Sel::fge(end.key);
        additional_rows += 1 - end.offset;
      } else {
        read_end = end;
        single_clears = count_uncached(it, clear_limit);
        // An end that counts forwards is raised by the cleared keys ahead of it, for the same
        // reason.
        read_end.offset += single_clears;
        additional_rows += single_clears;
      }
      if (read_begin.key > read_end.key) read_begin.key = read_end.key;

      Limits request = limits;
      // The end's offset is the least row count: an end offset of 3 passes two rows at or above
      // the key, and a third is the first one below it.
      set_request_limits(request, additional_rows, read_end.offset, request_count);
      ++request_count;
      additional_rows = 0;
      Reply snap = storage_->get_range(read_begin, read_end, request, true);
      Range known = known_range_back(snap, read_begin, read_end);
      // The cache holds pairs in ascending order while a reverse reply descends. known_range_back
      // has to see the reply in its own order, so the reversal follows it.
      std::vector<KeyValue> ascending(snap.kvs.rbegin(), snap.kvs.rend());
      cache_.insert(known.first, known.second, std::move(ascending));
      resolve_from_cache(end, it, &read_to_begin, &read_through_end, &actual_end_offset);
      resolve_from_cache(begin, it_end, &read_to_begin, &read_through_end, &actual_begin_offset);
    } else {
      const KeyValue* last = it.is_kv() ? it.kv() : nullptr;
      if (last != nullptr) {
        std::vector<KeyValue> run{*last};
        const KeyValue* end_ptr = last;
        it.skip_contiguous_back(begin.is_first_greater_or_equal() ? begin.key : kAllKeysBegin);
        const KeyValue* start = it.kv();
        // Different pointers mean a run of cached pairs, copied here from lowest to highest;
        // otherwise the single row copied above stands.
        if (start != end_ptr) {
          run.clear();
          for (const KeyValue* p = start; p <= end_ptr; ++p) run.push_back(*p);
        }
        const int max_count = static_cast<int>(run.size());
        int count = 0;
        // Limits are charged from the highest key down, the order of return. A run b, c, d with
        // two rows left gives d and c, and b counts as past the limit.
        for (; count < max_count && !limits.reached(); ++count) limits.decrement(run[max_count - count - 1]);
        items_past_begin += max_count - count;
        for (int i = 0; i < count; ++i) result.kvs.push_back(std::move(run[max_count - i - 1]));
      }
      if (it == it_end) break;
      --it;
    }
  }

  result.more = result.more || limits.reached();
  if (begin.is_first_greater_or_equal()) {
    // Rows below begin are dropped (they come last, in descending order).
    size_t keep = 0;
    while (keep < result.kvs.size() && result.kvs[keep].key >= begin.key) ++keep;
    if (keep < result.kvs.size()) result.more = false;
    result.kvs.resize(keep);
  }
  // In a reverse read the lower edge is the far one, so reaching it is reported only when no rows
  // remain.
  result.read_to_begin = !result.more && read_to_begin;
  result.read_through_end = read_through_end;
  return result;
}

// ---- conflict ranges -------------------------------------------------------

void Ryw::add_read(std::string b, std::string e) {
  if (b >= e) return;
  reads_.emplace_back(std::move(b), std::move(e));
  // Merging waits until the list has 1024 ranges and twice what the last merge left: after a merge
  // to 3000 the next comes at 6000. This bounds the list without sorting on each read.
  if (reads_.size() >= std::max<size_t>(1024, 2 * reads_merged_)) {
    std::vector<Range>& v = reads_;
    std::sort(v.begin(), v.end());
    size_t out = 0;
    for (size_t i = 1; i < v.size(); ++i) {
      // Ranges that merely touch are joined too: [a, c) and [c, e) become [a, e).
      if (v[i].first <= v[out].second) {
        if (v[i].second > v[out].second) v[out].second = std::move(v[i].second);
      } else if (++out != i) {
        v[out] = std::move(v[i]);
      }
    }
    v.resize(out + 1);
    reads_merged_ = v.size();
  }
}

std::vector<Range> Ryw::read_conflicts() {
  // Works on a copy, so the stored list and its merge threshold stay as they are.
  std::vector<Range> v = reads_;
  std::sort(v.begin(), v.end());
  std::vector<Range> out;
  for (auto& r : v) {
    if (!out.empty() && r.first <= out.back().second) {
      if (r.second > out.back().second) out.back().second = std::move(r.second);
    } else {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// A key read conflicts only if its result depends on the snapshot: no write there, or operations
// that need the stored value. The iterator must already stand on the key.
void Ryw::conflict_key(const std::string& key, WriteMap::Iter& it) {
  if (it.is_unmodified_range() || (it.is_operation() && !it.is_independent())) add_read(key, after(key));
}

// Adds the parts of [begin, end) that depend on the snapshot; the iterator must stand on the
// segment containing begin. With an independent write at c, a read of [a, m) adds [a, c) and [c\0,
// m).
void Ryw::conflict_range(const std::string& begin, const std::string& end, WriteMap::Iter& it) {
  for (; it.begin_key() < end; ++it) {
    if (it.is_unmodified_range() || (it.is_operation() && !it.is_independent())) {
      std::string b = std::max(begin, it.begin_key());
      std::string e = std::min(end, it.end_key());
      if (b < e) add_read(std::move(b), std::move(e));
    }
  }
}

std::optional<std::string> Ryw::get(const std::string& key, bool snapshot) {
  It it(cache_, writes_);
  auto v = read_value(key, it);
  if (!snapshot) conflict_key(key, it.write_iter());
  return v;
}

std::string Ryw::get_key(Sel sel, bool snapshot) {
  It it(cache_, writes_);
  const Sel asked = sel;
  std::string result = read_key(sel, it);
  if (!snapshot) {
    // The answer holds as long as nothing changes between the key asked for and the key found, so
    // the whole span is added. Last key up to and including m, found at k, gives [k, m\0); first
    // key from m, found at p, gives [m, p\0).
    std::string b, e;
    if (asked.offset <= 0) {
      b = result;
      e = asked.or_equal ? after(asked.key) : asked.key;
    } else {
      b = asked.or_equal ? after(asked.key) : asked.key;
      e = after(result);
    }
    WriteMap::Iter w(writes_);
    w.skip(b);
    conflict_range(b, e, w);
  }
  return result;
}

Reply Ryw::get_range(Sel begin, Sel end, Limits limits, bool snapshot, bool reverse) {
  // A read that can return nothing adds no conflict range.
  if (limits.reached()) return {};
  // The order matters: zero rows with the default min_rows of 1 is not valid(), and would throw
  // here had the read not already returned empty.
  if (!limits.valid()) throw Error(code::range_limits_invalid);
  begin.remove_or_equal();
  end.remove_or_equal();
  if (begin.offset >= end.offset && begin.key >= end.key) return {};
  It it(cache_, writes_);
  const Sel rb = begin, re = end;
  Reply r = reverse ? range_back(begin, end, limits, it) : range_forward(begin, end, limits, it);
  if (snapshot) return r;
  std::string b, e;
  if (!reverse) {
    if (rb.key < re.key) {
      b = rb.key;
      // A read cut short has not depended on keys beyond its last row, so e starts low and is
      // raised below. Over [a, z) with rows c and f and more set, the conflict is [a, f\0).
      e = re.offset > 0 && r.more ? rb.key : re.key;
    } else {
      // With crossed keys the selectors can still meet in a real range, and the space between them
      // was read to resolve them.
      b = re.key;
      e = rb.key;
    }
    if (r.read_to_begin && rb.offset <= 0) b = kAllKeysBegin;
    if (r.read_through_end && re.offset > 0) e = kMaxKey;
    if (!r.kvs.empty()) {
      // A begin that counted backwards may have resolved below its own key, so the range is
      // extended down to the first row.
      if (rb.offset <= 0) b = std::min(b, r.kvs.front().key);
      if (e <= r.kvs.back().key) e = after(r.kvs.back().key);
    }
  } else {
    if (rb.key < re.key) {
      // The cut is at the lower end here: over [a, z) with rows x and t and more set, b starts at
      // z and drops to t, giving [t, z).
      b = rb.offset <= 1 && r.more ? re.key : rb.key;
      e = re.key;
    } else {
      b = re.key;
      e = rb.key;
    }
    if (r.read_to_begin && rb.offset <= 0) b = kAllKeysBegin;
    if (r.read_through_end && re.offset > 0) e = kMaxKey;
    if (!r.kvs.empty()) {
      b = std::min(b, r.kvs.back().key);
      if (re.offset > 0 && e <= r.kvs.front().key) e = after(r.kvs.front().key);
    }
  }
  WriteMap::Iter w(writes_);
  w.skip(b);
  conflict_range(b, e, w);
  return r;
}

// ---- writes ----------------------------------------------------------------

void Ryw::set(const std::string& key, const std::string& value, bool add_conflict) {
  // A set shares the path of the atomic operations and changes just the write map; the snapshot
  // cache keeps what storage returned.
  writes_.mutate(key, kSetValue, value, add_conflict);
}

void Ryw::clear(const std::string& begin, const std::string& end, bool add_conflict) {
  writes_.clear(begin, end, add_conflict);
}

void Ryw::atomic(const std::string& key, int type, const std::string& param, bool add_conflict) {
  writes_.mutate(key, type, param, add_conflict);
}

// Makes two passes over the same segments: the first emits the clears, the second the operations
// and write conflict ranges. Output is appended, so whatever the vectors hold stays in front.
void Ryw::flush(const std::string& begin, const std::string& end, std::vector<Mutation>& out,
                std::vector<Range>& conflicts) {
  WriteMap::Iter it(writes_);
  it.skip(begin);
  bool in_clear = false;
  std::string clear_begin;
  // Clears first: a key both cleared and set afterwards keeps its new value.
  for (; it.begin_key() < end; ++it) {
    // Adjacent cleared segments become one clear, and an operation splits it: cleared ranges on
    // both sides of an operation at c give one clear ending at c and another starting at c\0.
    if (it.is_cleared_range() && !in_clear) {
      clear_begin = std::max(begin, it.begin_key());
      in_clear = true;
    } else if (!it.is_cleared_range() && in_clear) {
      out.push_back(Mutation{kClearRange, clear_begin, it.begin_key()});
      in_clear = false;
    }
  }
  // A clear still open when the loop ends is cut at end, as the segment may reach beyond it.
  if (in_clear) out.push_back(Mutation{kClearRange, clear_begin, end});
  // The first pass left the iterator at the end, so it is placed on begin again.
  it.skip(begin);
  bool in_conflict = false;
  std::string conflict_begin;
  for (; it.begin_key() < end; ++it) {
    if (it.is_conflict_range() && !in_conflict) {
      conflict_begin = std::max(begin, it.begin_key());
      in_conflict = true;
    } else if (!it.is_conflict_range() && in_conflict) {
      conflicts.emplace_back(conflict_begin, it.begin_key());
      in_conflict = false;
    }
    if (it.is_operation()) {
      for (const Op& op : it.op()) {
        if (op.type == kSetValue) {
          // A set without a value is a clear of that one key, sent as the range from the key to
          // the key after it.
          if (op.value) out.push_back(Mutation{kSetValue, it.key(), *op.value});
          else out.push_back(Mutation{kClearRange, it.key(), after(it.key())});
        } else {
          out.push_back(Mutation{op.type, it.key(), op.value.value_or("")});
        }
      }
    }
  }
  if (in_conflict) conflicts.emplace_back(conflict_begin, end);
}

// An explicit read conflict passes through the same filter as reads, so keys whose value comes
// wholly from this transaction's writes are left out.
void Ryw::add_read_conflict(const std::string& begin, const std::string& end) {
  WriteMap::Iter w(writes_);
  w.skip(begin);
  conflict_range(begin, end, w);
}

void Ryw::add_write_conflict(const std::string& begin, const std::string& end) {
  // Marks the range in the write map without writing to it; flush reports it among the write
  // conflicts.
  writes_.add_conflict_range(begin, end);
}

}  // namespace tolvin::fdb::embedded
