// Derived from FoundationDB's client read-your-writes code, Copyright
// 2013-2022 Apple Inc. and the FoundationDB project authors, Apache License
// 2.0 (see LICENSE.FoundationDB); translated to C++20 for this engine and
// changed.
#include "embedded/storage.hpp"

#include <algorithm>
#include <climits>

namespace tolvin::fdb::embedded {

namespace {

// Caps one request's bytes and, in transform_limits, its rows too. The row cap cannot bite before
// a full byte budget does: scan charges at least 24 bytes a row, so 80,000 bytes are spent by row
// 3,334.
constexpr int kReplyByteLimit = 80'000;
// What a storage server charges each row against a request's byte limit
// besides its key and value.
constexpr int kRowOverhead = 24;
const std::string kShardBegin;
const std::string kShardEnd("\xff", 1);
const std::string kAllKeysEnd("\xff\xff", 2);

void transform_limits(const Limits& l, int* rows, int* bytes) {
  // A byte limit of zero takes the other branch, which asks for just min_rows rows.
  if (l.bytes != 0) {
    *rows = l.has_rows() ? std::min(kReplyByteLimit, l.rows) : kReplyByteLimit;
    *bytes = l.has_bytes() ? std::min(kReplyByteLimit, l.bytes) : kReplyByteLimit;
  } else {
    *bytes = kReplyByteLimit;
    *rows = l.min_rows;
  }
}

}  // namespace

std::optional<std::string> SnapshotStorage::get(std::string_view key) {
  Conn& c = snapshot_();
  StmtScope s(c.stmt(Sql::Get));
  bind_blob(s.get(), 1, key);
  int rc = sqlite3_step(s.get());
  // Copied out because SQLite's column memory is valid only until the statement is stepped again,
  // reset or finalized.
  if (rc == SQLITE_ROW) return std::string(column_blob(s.get(), 0));
  if (rc != SQLITE_DONE) c.fail(rc, "reading a value");
  return std::nullopt;
}

SnapshotStorage::Answer SnapshotStorage::scan(std::string_view b, std::string_view e, int rows, int bytes,
                                              bool reverse) {
  Answer out;
  if (b >= e || rows <= 0) return out;
  Conn& c = snapshot_();
  StmtScope s(c.stmt(reverse ? Sql::ScanRev : Sql::ScanFwd));
  bind_blob(s.get(), 1, b);
  bind_blob(s.get(), 2, e);
  // The budget is tested before a step, so a row may overdraw it: with 100 bytes left, a 10-byte
  // key and 90-byte value cost 124, and the row is still returned.
  while (rows > 0 && bytes > 0) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) c.fail(rc, "reading a range");
    KeyValue& kv = out.kvs.emplace_back(KeyValue{std::string(column_blob(s.get(), 0)), std::string(column_blob(s.get(), 1))});
    bytes -= kRowOverhead + static_cast<int>(kv.key.size() + kv.value.size());
    --rows;
  }
  // Says that a limit stopped the scan, not that another row exists: asking for 2 rows of a range
  // holding exactly 2 also sets it.
  out.more = rows == 0 || bytes <= 0;
  return out;
}

// Counts rows outward from the selector's key. On success offset is 0; otherwise the shard's edge
// is returned and offset tells how many rows were missing, negative when going backward. With keys
// a and c, {a, true, 1} fetches both, skips a and gives c; {a, true, 3} needs index 3 of 2 rows
// and gives kShardEnd with offset 2.
std::string SnapshotStorage::find_key(const Sel& sel, int* offset) {
  const bool forward = sel.offset > 0;
  // The selector's own key does not count for "greater than" (forward, or_equal) and "less than"
  // (backward, not or_equal). It may or may not be stored, so one extra row is fetched and the
  // index moves only if the key turns up.
  const bool skip_equal = sel.or_equal == forward;
  const int distance = forward ? sel.offset : 1 - sel.offset;
  const int want = distance + (skip_equal ? 1 : 0);
  Answer rep = forward ? scan(sel.key, kShardEnd, want, INT_MAX, false)
                       : scan(kShardBegin, after(sel.key), want, INT_MAX, true);
  int index = distance - 1;
  if (skip_equal && !rep.kvs.empty() && rep.kvs.front().key == sel.key) ++index;
  if (index < static_cast<int>(rep.kvs.size())) {
    *offset = 0;
    return rep.kvs[index].key;
  }
  *offset = index - static_cast<int>(rep.kvs.size()) + 1;
  if (!forward) *offset = -*offset;
  return forward ? kShardEnd : kShardBegin;
}

SnapshotStorage::Answer SnapshotStorage::request(const Sel& begin, const Sel& end, int rows, int bytes,
                                                 bool reverse) {
  if (!(end.key >= kShardBegin && (end.is_backward() ? end.key <= kShardEnd : end.key < kShardEnd)) &&
      !(end.is_first_greater_or_equal() && end.key == kShardEnd))
    throw WrongShard{};
  int off1 = 0, off2 = 0;
  std::string b = begin.is_first_greater_or_equal() ? begin.key : find_key(begin, &off1);
  std::string e = end.is_first_greater_or_equal() ? end.key : find_key(end, &off2);
  // An offset of 1 means the position just past the last row, for which kShardEnd is an exact
  // bound. Any other miss would lie outside the shard, so the caller has to resolve the selectors
  // another way.
  if ((off1 && off1 != 1) || (off2 && off2 != 1)) throw WrongShard{};
  if (b >= e) return {};
  return scan(b, e, rows, bytes, reverse);
}

std::string SnapshotStorage::resolve(const Sel& sel) {
  if (sel.is_first_greater_or_equal()) return sel.key;
  if (sel.is_first_greater_than()) return after(sel.key);
  int offset = 0;
  std::string k = find_key(sel, &offset);
  // Past either end the client's own resolution stops at the database's
  // edges: the empty key, or the end of all keys.
  if (offset < 0) return kShardBegin;
  // An offset of exactly 1 keeps kShardEnd, which find_key returned.
  if (offset > 1) return kAllKeysEnd;
  return k;
}

// Repeats scans over a shrinking [b, e) until the limits or the range run out. Limits are tested
// first, so a read that uses them up on the range's last row still reports more.
Reply SnapshotStorage::exact_range(std::string b, std::string e, Limits limits, bool reverse) {
  Reply out;
  for (;;) {
    int rows = 0, bytes = 0;
    transform_limits(limits, &rows, &bytes);
    Answer rep = scan(b, e, rows, bytes, reverse);
    for (auto& kv : rep.kvs) out.kvs.push_back(kv);
    limits.decrement(rep.kvs);
    if (limits.reached()) {
      out.more = true;
      return out;
    }
    bool more = rep.more;
    // The lowest possible row has been read, so nothing is left even though a limit stopped the
    // scan.
    if (reverse && more && !rep.kvs.empty() && out.kvs.back().key == b) more = false;
    if (more) {
      // The end is exclusive, so the last key itself shuts out the row already read; the inclusive
      // begin has to move past it.
      if (reverse) e = out.kvs.back().key;
      else b = after(out.kvs.back().key);
    }
    if (!more || b >= e) {
      out.more = false;
      return out;
    }
    if (limits.satisfied_min_rows() && !out.kvs.empty()) {
      out.more = true;
      return out;
    }
  }
}

Reply SnapshotStorage::fallback(const Sel& begin, const Sel& end, Limits limits, bool reverse) {
  std::string b = resolve(begin), e = resolve(end);
  if (b >= e) return {};
  Reply r = exact_range(b, e, limits, reverse);
  // A forward read starts at this edge, so it has covered it whatever stopped it; a reverse read
  // has covered it only if it ran to the end. The next line mirrors this for the upper edge.
  if (b == kShardBegin && ((reverse && !r.more) || !reverse)) r.read_to_begin = true;
  if (e == kAllKeysEnd && ((!reverse && !r.more) || reverse)) r.read_through_end = true;
  return r;
}

// Issues shard requests until one finishes the read, moving one selector past the rows received
// each time. Selectors that the shard cannot resolve send the whole read to fallback.
Reply SnapshotStorage::get_range(Sel begin, Sel end, Limits limits, bool reverse) {
  const Sel original_begin = begin, original_end = end;
  const Limits original_limits = limits;
  Reply output;
  if (begin.key == kShardBegin && begin.offset < 1) {
    output.read_to_begin = true;
    begin = Sel::fge(kShardBegin);
  }
  for (;;) {
    if (end.key == kShardBegin && (end.offset < 1 || end.is_first_greater_or_equal())) return output;
    bool modified = false;
    // The request works on copies, clipped to the shard where a selector may point beyond it;
    // modified records that the reply then answers a narrower question than the one asked.
    Sel req_begin = begin, req_end = end;
    Sel before_begin = begin;
    --before_begin.offset;
    if (reverse && before_begin.definitely_less(kShardBegin) &&
        (!begin.is_first_greater_or_equal() || begin.key != kShardBegin)) {
      req_begin = Sel::fge(kShardBegin);
      modified = true;
    }
    if (!reverse && end.definitely_greater(kShardEnd)) {
      req_end = Sel::fge(kShardEnd);
      modified = true;
    }
    int rows = 0, bytes = 0;
    transform_limits(limits, &rows, &bytes);
    Answer rep;
    try {
      rep = request(req_begin, req_end, rows, bytes, reverse);
    } catch (const WrongShard&) {
      // Starts again from the original selectors and limits, because the loop has already narrowed
      // its own; rows gathered so far are dropped and read again.
      Reply r = fallback(original_begin, original_end, original_limits, reverse);
      r.read_to_begin = r.read_to_begin || output.read_to_begin;
      return r;
    }
    limits.decrement(rep.kvs);
    // The lowest row returned is the very key that begin resolves to, so clipping begin changed
    // nothing.
    if (reverse && begin.is_last_less_or_equal() && !rep.kvs.empty() && rep.kvs.back().key == begin.key)
      modified = false;
    const bool finished = limits.reached() || (!modified && !rep.more) || limits.satisfied_min_rows();
    const bool read_through = modified && !rep.more;
    // Rows are moved only after the limits and the begin check have read them.
    for (auto& kv : rep.kvs) output.kvs.push_back(std::move(kv));
    if (finished) {
      // A clipped request reports more even when the shard ran dry, since the selector asked for
      // may reach further; read_through then names the edge that was reached.
      output.more = modified || limits.reached() || rep.more;
      if (read_through) output.read_through = reverse ? kShardBegin : kShardEnd;
      return output;
    }
    // Only a clipped request gets here without more, as an unclipped one has already finished
    // above.
    if (!rep.more) {
      if (rep.kvs.empty()) {
        Reply r = fallback(original_begin, original_end, original_limits, reverse);
        return r;
      }
      // The shard is done; nothing lies beyond it in the normal keyspace.
      output.more = false;
      return output;
    }
    // Both forms leave out the last row received: the end is exclusive, and {key, true, 1} selects
    // the first key after it.
    if (reverse) end = Sel::fge(output.kvs.back().key);
    else begin = Sel{output.kvs.back().key, true, 1};
  }
}

}  // namespace tolvin::fdb::embedded
