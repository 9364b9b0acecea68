#include "embedded/view.hpp"

#include <algorithm>

namespace tolvin::fdb::embedded {

namespace {

constexpr int kAccessedUnreadable = 1036;
// What a storage server counts a row of its reply, beyond key and value,
// and the most one reply carries.
constexpr int64_t kStoredRowBytes = 24;
constexpr int kStoredReplyBytes = 80'000;
// What the client counts a row it returns, beyond key and value.
constexpr int64_t kRowBytes = 8;

// Committed rows of [lo, hi) at the snapshot, ascending or descending.
class StoredRows {
 public:
  StoredRows(Conn& c, std::string_view lo, std::string_view hi, bool reverse)
      : conn_(c), lo_(lo), hi_(hi), s_(c.stmt(reverse ? Sql::ScanRev : Sql::ScanFwd)) {
    bind_blob(s_, 1, lo_);
    bind_blob(s_, 2, hi_);
  }
  ~StoredRows() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  StoredRows(const StoredRows&) = delete;
  StoredRows& operator=(const StoredRows&) = delete;

  bool next() {
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) {
      key = column_blob(s_, 0);
      value = column_blob(s_, 1);
      return true;
    }
    if (rc != SQLITE_DONE) conn_.fail(rc, "reading a range");
    return false;
  }

  std::string_view key, value;

 private:
  Conn& conn_;
  std::string lo_, hi_;
  sqlite3_stmt* s_;
};

std::optional<std::string> stored_value(Conn& c, std::string_view key) {
  StmtScope s(c.stmt(Sql::Get));
  bind_blob(s.get(), 1, key);
  int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) return std::string(column_blob(s.get(), 0));
  if (rc != SQLITE_DONE) c.fail(rc, "reading a value");
  return std::nullopt;
}

std::string_view min_key(std::string_view a, std::string_view b) { return a < b ? a : b; }
std::string_view max_key(std::string_view a, std::string_view b) { return a < b ? b : a; }

// What a database read in one reply may still return.
struct StoreCount {
  int rows_limit;
  int bytes_limit;
  int rows = 0;
  int64_t bytes = 0;
  bool full() const {
    return (rows_limit > 0 && rows >= rows_limit) || (bytes_limit > 0 && bytes >= bytes_limit);
  }
};

}  // namespace

struct ReadView::Reply {
  Limits limits;
  std::vector<KeyValue> kvs;
  int64_t bytes = 0;
  bool more = false;

  bool full() const {
    return (limits.rows > 0 && kvs.size() >= static_cast<size_t>(limits.rows)) ||
           (limits.bytes > 0 && bytes >= limits.bytes);
  }
  // False once the reply is full.
  bool add(std::string_view key, std::string_view value) {
    kvs.push_back(KeyValue{std::string(key), std::string(value)});
    bytes += static_cast<int64_t>(key.size() + value.size()) + kRowBytes;
    return !full();
  }
};

// The rows of [lo, hi) one way, the stored ones (when given) merged with the
// pending writes; each visible row goes to `visit` until it returns false.
// With `count`, every stored row is also counted as a storage server counts
// it, and the walk ends at the row that fills the count: the returned bound
// (exclusive going up, inclusive going down) says how far the stored rows
// were read.
class ReadView::Walk {
 public:
  Walk(const PendingWrites& w, std::string_view lo, std::string_view hi, bool reverse)
      : w_(w), lo_(lo), hi_(hi), reverse_(reverse) {
    const auto& entries = w_.entries();
    next_ = reverse ? entries.lower_bound(hi) : entries.lower_bound(lo);
  }

  template <class Visit>
  std::string run(StoredRows* rows, StoreCount* count, Visit&& visit) {
    bool visiting = true;
    bool row = rows && rows->next();
    for (;;) {
      const auto* entry = peek();
      if (!row && entry == nullptr) break;
      if (!visiting && count == nullptr) break;
      if (entry != nullptr && (!row || (reverse_ ? entry->first > rows->key : entry->first < rows->key))) {
        if (visiting) visiting = visit_entry(entry->first, entry->second, std::nullopt, visit);
        advance();
        continue;
      }
      const bool same = entry != nullptr && entry->first == rows->key;
      if (visiting) {
        if (same) visiting = visit_entry(entry->first, entry->second, std::optional<std::string>(rows->value), visit);
        else if (!w_.cleared().contains(rows->key)) visiting = visit(rows->key, rows->value);
      }
      if (same) advance();
      if (count != nullptr) {
        ++count->rows;
        count->bytes += static_cast<int64_t>(rows->key.size() + rows->value.size()) + kStoredRowBytes;
        if (count->full()) return reverse_ ? std::string(rows->key) : key_after(rows->key);
      }
      row = rows->next();
    }
    return std::string(reverse_ ? lo_ : hi_);
  }

 private:
  using Entry = PendingWrites::Entry;
  using It = PendingWrites::Entries::const_iterator;

  const PendingWrites::Entries::value_type* peek() const {
    const auto& entries = w_.entries();
    if (reverse_) {
      if (next_ == entries.begin()) return nullptr;
      auto it = std::prev(next_);
      return std::string_view(it->first) >= lo_ ? &*it : nullptr;
    }
    return next_ != entries.end() && std::string_view(next_->first) < hi_ ? &*next_ : nullptr;
  }
  void advance() {
    if (reverse_) --next_;
    else ++next_;
  }

  template <class Visit>
  bool visit_entry(const std::string& key, const Entry& e, std::optional<std::string> stored, Visit& visit) {
    if (e.unreadable) throw Error(kAccessedUnreadable);
    std::optional<std::string> v = PendingWrites::over(e, std::move(stored));
    return v ? visit(key, *v) : true;
  }

  const PendingWrites& w_;
  std::string_view lo_, hi_;
  bool reverse_;
  It next_;
};

bool ReadView::known_at(std::string_view key) const {
  if (read_.contains(key) || keys_.count(key) != 0) return true;
  if (const auto* e = writes_.entry(key)) return e->known;
  return writes_.cleared().contains(key);
}

std::string ReadView::known_end(std::string_view at) const {
  std::string e(at);
  for (;;) {
    if (auto it = read_.find(e); it != read_.spans().end()) {
      e = it->second;
    } else if (auto c = writes_.cleared().find(e); c != writes_.cleared().spans().end()) {
      e = c->second;
    } else if (keys_.count(e) != 0 || (writes_.entry(e) != nullptr && writes_.entry(e)->known)) {
      e.push_back('\0');
    } else {
      return e;
    }
  }
}

bool ReadView::known_below(std::string_view at) const {
  if (read_.find_below(at) != read_.spans().end()) return true;
  if (writes_.cleared().find_below(at) != writes_.cleared().spans().end()) return true;
  if (at.empty() || at.back() != '\0') return false;
  std::string_view k = at.substr(0, at.size() - 1);
  if (keys_.count(k) != 0) return true;
  const auto* e = writes_.entry(k);
  return e != nullptr && e->known;
}

std::string ReadView::known_begin(std::string_view at) const {
  std::string b(at);
  for (;;) {
    auto it = read_.find_below(b);
    if (it != read_.spans().end() && it->first < b) {
      b = it->first;
      continue;
    }
    auto c = writes_.cleared().find_below(b);
    if (c != writes_.cleared().spans().end() && c->first < b) {
      b = c->first;
      continue;
    }
    if (!b.empty() && b.back() == '\0') {
      std::string_view k = std::string_view(b).substr(0, b.size() - 1);
      const auto* e = writes_.entry(k);
      if (keys_.count(k) != 0 || (e != nullptr && e->known)) {
        b.pop_back();
        continue;
      }
    }
    return b;
  }
}

std::string ReadView::wide_above(std::string_view at, std::string_view limit) const {
  std::string_view edge = limit;
  if (const std::string* b = read_.next_wide(at); b != nullptr && *b < edge) edge = *b;
  if (const std::string* b = writes_.cleared().next_wide(at); b != nullptr && *b < edge) edge = *b;
  return std::string(edge);
}

std::string ReadView::wide_below(std::string_view at, std::string_view limit) const {
  std::string_view edge = limit;
  if (const std::string* e = read_.prev_wide_end(at); e != nullptr && *e > edge) edge = *e;
  if (const std::string* e = writes_.cleared().prev_wide_end(at); e != nullptr && *e > edge) edge = *e;
  return std::string(edge);
}

bool ReadView::read_before(std::string_view b, std::string_view e) const {
  if (read_.intersects(b, e)) return true;
  auto it = keys_.lower_bound(b);
  return it != keys_.end() && std::string_view(*it) < e;
}

void ReadView::range(std::string_view b, std::string_view e, Limits limits, bool reverse, Reply& out) {
  out.limits = limits;
  StoreCount count{limits.rows, limits.bytes};
  if (count.bytes_limit > kStoredReplyBytes) count.bytes_limit = kStoredReplyBytes;
  auto visit = [&](std::string_view k, std::string_view v) { return out.add(k, v); };
  std::string pos(reverse ? e : b);
  for (;;) {
    if (reverse ? !(b < pos) : !(std::string_view(pos) < e)) {
      out.more = false;
      return;
    }
    if (reverse ? known_below(pos) : known_at(pos)) {
      std::string edge = reverse ? std::string(max_key(b, known_begin(pos))) : std::string(min_key(e, known_end(pos)));
      std::string_view lo = reverse ? std::string_view(edge) : std::string_view(pos);
      std::string_view hi = reverse ? std::string_view(pos) : std::string_view(edge);
      Walk walk(writes_, lo, hi, reverse);
      if (read_before(lo, hi)) {
        StoredRows rows(store_(false), lo, hi, reverse);
        walk.run(&rows, nullptr, visit);
      } else {
        walk.run(nullptr, nullptr, visit);
      }
      if (out.full()) {
        out.more = true;
        return;
      }
      pos = std::move(edge);
      continue;
    }
    if (!out.kvs.empty()) {
      out.more = true;
      return;
    }
    // The database up to the next span known wider than one key.
    std::string split = reverse ? wide_below(pos, b) : wide_above(pos, e);
    std::string_view lo = reverse ? std::string_view(split) : std::string_view(pos);
    std::string_view hi = reverse ? std::string_view(pos) : std::string_view(split);
    StoredRows rows(store_(true), lo, hi, reverse);
    Walk walk(writes_, lo, hi, reverse);
    count.rows = 0;
    count.bytes = 0;
    std::string reached = walk.run(&rows, &count, visit);
    if (reverse) read_.insert(reached, pos);
    else read_.insert(pos, reached);
    if (out.full()) {
      out.more = true;
      return;
    }
    pos = std::move(reached);
  }
}

std::string ReadView::resolve(const KeySelector& sel, std::string* from, std::string* to) {
  const bool forward = sel.offset >= 1;
  std::string base = sel.or_equal ? key_after(sel.key) : sel.key;
  if (base > kMaxKey) base = kMaxKey;
  const size_t n = static_cast<size_t>(forward ? sel.offset : 1 - static_cast<int64_t>(sel.offset));
  std::vector<std::string> found;
  auto visit = [&](std::string_view k, std::string_view) {
    found.emplace_back(k);
    return found.size() < n;
  };
  std::string pos = base;
  std::string key;
  for (;;) {
    if (forward ? !(pos < kMaxKey) : pos.empty()) {
      key = forward ? kMaxKey : std::string();
      break;
    }
    std::string edge;
    const bool known = forward ? known_at(pos) : known_below(pos);
    if (known) {
      edge = forward ? std::min(known_end(pos), kMaxKey) : known_begin(pos);
    } else {
      edge = forward ? wide_above(pos, kMaxKey) : wide_below(pos, "");
    }
    std::string_view lo = forward ? std::string_view(pos) : std::string_view(edge);
    std::string_view hi = forward ? std::string_view(edge) : std::string_view(pos);
    Walk walk(writes_, lo, hi, !forward);
    if (!known || read_before(lo, hi)) {
      StoredRows rows(store_(!known), lo, hi, !forward);
      walk.run(&rows, nullptr, visit);
    } else {
      walk.run(nullptr, nullptr, visit);
    }
    if (found.size() >= n) {
      key = found[n - 1];
      break;
    }
    pos = std::move(edge);
  }
  if (forward) {
    *from = base;
    *to = key < kMaxKey ? key_after(key) : kMaxKey;
  } else {
    *from = key;
    *to = base;
  }
  read_.insert(*from, *to);
  return key;
}

void ReadView::conflict(std::string_view b, std::string_view e) {
  // The keys whose values the transaction wrote: their own writes decide
  // what it read there.
  const auto& cleared = writes_.cleared().spans();
  auto c = cleared.upper_bound(b);
  if (c != cleared.begin() && std::string_view(std::prev(c)->second) > b) --c;
  auto entry = writes_.entries().lower_bound(b);
  std::string from(b);
  auto cut = [&](std::string_view lo, std::string_view hi) {
    if (std::string_view(from) < lo) conflicts_.insert(from, min_key(lo, e));
    if (std::string_view(from) < hi) from = std::string(hi);
  };
  while (std::string_view(from) < e) {
    const bool span = c != cleared.end() && std::string_view(c->first) < e;
    while (entry != writes_.entries().end() && std::string_view(entry->first) < e && !entry->second.known) ++entry;
    const bool key = entry != writes_.entries().end() && std::string_view(entry->first) < e;
    if (!span && !key) break;
    if (span && (!key || c->first <= entry->first)) {
      cut(c->first, c->second);
      ++c;
    } else {
      cut(entry->first, key_after(entry->first));
      ++entry;
    }
  }
  if (std::string_view(from) < e) conflicts_.insert(from, e);
}

void ReadView::check_readable(std::string_view b, std::string_view e) const {
  if (writes_.unreadable().intersects(b, e)) throw Error(kAccessedUnreadable);
}

std::optional<std::string> ReadView::get(std::string_view key, bool snapshot) {
  if (writes_.unreadable().contains(key)) throw Error(kAccessedUnreadable);
  const auto* e = writes_.entry(key);
  if (e != nullptr && e->unreadable) throw Error(kAccessedUnreadable);
  std::optional<std::string> value;
  if (writes_.known(key, &value)) return value;
  const bool before = read_.contains(key) || keys_.count(key) != 0;
  std::optional<std::string> stored = stored_value(store_(!before), key);
  if (!before) keys_.emplace(key);
  if (!snapshot) conflicts_.insert(key, key_after(key));
  return e != nullptr ? PendingWrites::over(*e, std::move(stored)) : stored;
}

std::string ReadView::get_key(const KeySelector& sel, bool snapshot) {
  std::string from, to;
  std::string key = resolve(sel, &from, &to);
  check_readable(from, to);
  if (!snapshot) conflict(from, to);
  return key;
}

RangeResult ReadView::get_range(const KeySelector& begin, const KeySelector& end, Limits limits, bool snapshot,
                                bool reverse) {
  std::string b, e, from, to;
  if (begin.offset == 1) {
    b = begin.or_equal ? key_after(begin.key) : begin.key;
  } else {
    b = resolve(begin, &from, &to);
    check_readable(from, to);
    if (!snapshot) conflict(from, to);
  }
  // An end counted forward is found as the rows are read: the read covers
  // only the rows returned.
  bool open_end = false;
  if (end.offset == 1) {
    e = end.or_equal ? key_after(end.key) : end.key;
  } else if (end.offset <= 0) {
    e = resolve(end, &from, &to);
    check_readable(from, to);
    if (!snapshot) conflict(from, to);
  } else {
    KeySelector counted = end;
    e = resolve(counted, &from, &to);
    open_end = true;
  }
  if (b > kMaxKey) b = kMaxKey;
  if (e > kMaxKey) e = kMaxKey;
  RangeResult out;
  if (!(b < e)) return out;
  Reply r;
  range(b, e, limits, reverse, r);
  // How far the reply's rows reach.
  std::string lo = b, hi = e;
  if (r.more || open_end) {
    if (r.kvs.empty()) {
      lo = hi = b;
    } else if (reverse) {
      if (r.more) lo = r.kvs.back().key;
      if (open_end) hi = key_after(r.kvs.front().key);
    } else {
      hi = key_after(r.kvs.back().key);
    }
  }
  check_readable(lo, hi);
  if (!snapshot && lo < hi) conflict(lo, hi);
  out.kvs = std::move(r.kvs);
  out.more = r.more;
  return out;
}

}  // namespace tolvin::fdb::embedded
