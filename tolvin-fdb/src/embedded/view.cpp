#include "embedded/view.hpp"

#include <algorithm>
#include <map>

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

// What the stored rows of [lo, hi) count at a storage server.
int64_t stored_bytes(Conn& c, std::string_view lo, std::string_view hi) {
  StmtScope s(c.stmt(Sql::ScanSizes));
  bind_blob(s.get(), 1, lo);
  bind_blob(s.get(), 2, hi);
  int64_t n = 0;
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return n;
    if (rc != SQLITE_ROW) c.fail(rc, "measuring a range");
    n += sqlite3_column_int64(s.get(), 1) + kStoredRowBytes;
  }
}

std::string_view min_key(std::string_view a, std::string_view b) { return a < b ? a : b; }
std::string_view max_key(std::string_view a, std::string_view b) { return a < b ? b : a; }

// What a database read in one reply may still return.
struct StoreCount {
  int rows_limit;
  int bytes_limit;
  int rows = 0;
  int64_t bytes = 0;
  bool sees_end = false;
  bool full() const {
    return (rows_limit > 0 && rows >= rows_limit) || (bytes_limit > 0 && bytes >= bytes_limit);
  }
};

}  // namespace

// The stored rows of [lo, hi), ascending or descending, for a transaction
// that read them before: the part it keeps in memory from there (a kept span,
// or a key it read one by one), the rest from the database, kept as it
// passes (rows read a second time are kept). `lo` and `hi` must outlive it.
class KeptRows {
 public:
  using Map = std::map<std::string, std::string, KeyLess>;
  using Keys = std::set<std::string, KeyLess>;
  KeptRows(Map& rows, KeyRanges& kept, const Keys& keys, const ReadView::Store& store, std::string_view lo,
           std::string_view hi, bool reverse)
      : rows_(rows), kept_(kept), store_(store), lo_(lo), hi_(hi), reverse_(reverse) {
    // The kept part the walk starts in.
    if (reverse) {
      auto it = kept.find_below(hi);
      if (it != kept.spans().end() && key_less(it->first, hi)) {
        mid_ = key_less(it->first, lo) ? lo : std::string_view(it->first);
      } else if (!hi.empty() && hi.back() == '\0' && keys.count(hi.substr(0, hi.size() - 1)) != 0) {
        mid_ = hi.substr(0, hi.size() - 1);
        if (key_less(mid_, lo)) mid_ = lo;
      } else {
        mid_ = hi;
      }
      at_ = mid_ == hi ? rows.begin() : rows.lower_bound(hi);
    } else {
      auto it = kept.find(lo);
      if (it != kept.spans().end()) {
        mid_ = key_less(hi, it->second) ? hi : std::string_view(it->second);
      } else if (keys.count(lo) != 0) {
        // The one key read: its row, when it has one, is kept.
        one_after_ = key_after(lo);
        mid_ = key_less(hi, one_after_) ? hi : std::string_view(one_after_);
      } else {
        mid_ = lo;
      }
      at_ = mid_ == lo ? rows.end() : rows.lower_bound(lo);
    }
  }
  ~KeptRows() {
    if (!stored_) return;
    // What was read from the database is kept now (mid_ may name a kept
    // span's end, which the insert may change: it is copied first).
    const std::string mid(mid_);
    if (reverse_) kept_.insert(done_ ? lo_ : std::string_view(last_), mid);
    else kept_.insert(mid, done_ ? std::string(hi_) : key_after(last_));
  }
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  bool next() {
    if (!stored_) {
      if (reverse_) {
        if (at_ != rows_.begin() && !key_less(std::prev(at_)->first, mid_)) {
          --at_;
          key = at_->first;
          value = at_->second;
          return true;
        }
      } else {
        if (started_) ++at_;
        started_ = true;
        if (at_ != rows_.end() && key_less(at_->first, mid_)) {
          key = at_->first;
          value = at_->second;
          return true;
        }
      }
      if (reverse_ ? !key_less(lo_, mid_) : !key_less(mid_, hi_)) return false;
      stored_.emplace(store_(false), reverse_ ? lo_ : mid_, reverse_ ? mid_ : hi_, reverse_);
    }
    if (!stored_->next()) {
      done_ = true;
      return false;
    }
    last_ = stored_->key;
    auto it = rows_.emplace(last_, stored_->value).first;
    key = it->first;
    value = it->second;
    return true;
  }

  std::string_view key, value;

 private:
  Map& rows_;
  KeyRanges& kept_;
  const ReadView::Store& store_;
  std::string_view lo_, hi_, mid_;
  std::string one_after_;
  bool reverse_;
  bool started_ = false;
  Map::iterator at_;
  std::optional<StoredRows> stored_;
  std::string last_;
  bool done_ = false;
};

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
// were read. A walk that reaches what cannot be read before the commit stops
// visiting and says so in failed(); a `probe` takes such a key for a row.
class ReadView::Walk {
 public:
  Walk(const PendingWrites& w, std::string_view lo, std::string_view hi, bool reverse, bool probe = false)
      : w_(w), lo_(lo), hi_(hi), reverse_(reverse), probe_(probe) {
    const auto& entries = w_.entries();
    next_ = reverse ? entries.lower_bound(hi) : entries.lower_bound(lo);
    if (!w_.unreadable().empty()) passed_ = reverse ? hi : lo;
  }

  bool failed() const { return failed_; }
  // Keys with pending operations on a value not read yet are offered to
  // `visit` (with maybe() set) even when they would end up missing.
  void offer_unknown() { offer_ = true; }
  bool maybe() const { return maybe_; }
  // Keys whose values cannot be read before the commit are offered to
  // `visit` too (with unreadable() set); it fails the walk if it must.
  void offer_unreadable() { offer_unreadable_ = true; }
  bool unreadable() const { return unreadable_; }
  bool fail_here(std::string_view key) { return fail(reverse_ ? key_after(key) : std::string(key)); }
  // How far the walk read before it failed (exclusive going up, inclusive
  // going down).
  const std::string& failed_at() const { return failed_at_; }

  template <class Rows, class Visit>
  std::string run(Rows* rows, StoreCount* count, Visit&& visit) {
    bool visiting = true;
    bool row = rows && rows->next();
    for (;;) {
      const auto* entry = peek();
      if (!row && entry == nullptr) break;
      if (!visiting && count == nullptr) break;
      const bool entry_first = entry != nullptr && (!row || (reverse_ ? key_less(rows->key, entry->first)
                                                                         : key_less(entry->first, rows->key)));
      if (entry_first) {
        if (visiting) visiting = pass(entry->first) && visit_entry(entry->first, entry->second, nullptr, visit);
        advance();
        continue;
      }
      const bool same = entry != nullptr && entry->first == rows->key;
      if (visiting && pass(rows->key)) {
        if (same) visiting = visit_entry(entry->first, entry->second, &rows->value, visit);
        else if (!cleared(rows->key)) visiting = visit(rows->key, rows->value);
      } else {
        visiting = false;
      }
      if (same) advance();
      if (count != nullptr) {
        ++count->rows;
        count->bytes += static_cast<int64_t>(rows->key.size() + rows->value.size()) + kStoredRowBytes;
        if (count->full()) {
          std::string at = reverse_ ? std::string(rows->key) : key_after(rows->key);
          // A database that found the far end of the range itself knows
          // when the rows it sends are the last.
          if (!count->sees_end) return at;
          row = rows->next();
          if (row) return at;
          continue;
        }
      }
      row = rows->next();
    }
    if (visiting) pass_to_end();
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
      return !key_less(it->first, lo_) ? &*it : nullptr;
    }
    return next_ != entries.end() && key_less(next_->first, hi_) ? &*next_ : nullptr;
  }
  void advance() {
    if (reverse_) --next_;
    else ++next_;
  }

  // Whether a stored row is cleared: the walk meets the cleared spans in
  // order, so it keeps its place among them.
  bool cleared(std::string_view key) {
    const auto& spans = w_.cleared().spans();
    if (spans.empty()) return false;
    if (!span_set_) {
      // The first span beginning above the key; the loops below step to the
      // one holding it.
      span_ = spans.upper_bound(key);
      if (!reverse_ && span_ != spans.begin() && key_less(key, std::prev(span_)->second)) --span_;
      span_set_ = true;
    }
    if (reverse_) {
      // The span holding the key or the last one beginning below it.
      while (span_ != spans.begin() && (span_ == spans.end() || key_less(key, span_->first))) --span_;
      return span_ != spans.end() && !key_less(key, span_->first) && key_less(key, span_->second);
    }
    // Most rows come before the next span.
    if (span_ == spans.end() || key_less(key, span_->first)) return false;
    while (span_ != spans.end() && !key_less(key, span_->second)) ++span_;
    return span_ != spans.end() && !key_less(key, span_->first);
  }

  // Reading past a key a versionstamped key may become fails.
  bool pass(std::string_view key) {
    const KeyRanges& u = w_.unreadable();
    if (u.empty() || probe_) return true;
    if (reverse_ ? u.intersects(key, passed_) : u.intersects(passed_, key_after(key))) return fail(passed_);
    passed_ = reverse_ ? std::string(key) : key_after(key);
    return true;
  }
  void pass_to_end() {
    const KeyRanges& u = w_.unreadable();
    if (!u.empty() && !probe_ && (reverse_ ? u.intersects(lo_, passed_) : u.intersects(passed_, hi_))) fail(passed_);
  }
  bool fail(std::string at) {
    failed_ = true;
    failed_at_ = std::move(at);
    return false;
  }

  template <class Visit>
  bool visit_entry(const std::string& key, const Entry& e, const std::string_view* stored, Visit& visit) {
    if (e.unreadable) {
      if (probe_) return visit(key, std::string_view());
      if (!offer_unreadable_) return fail(reverse_ ? key_after(key) : key);
      unreadable_ = true;
      const bool go_on = visit(key, std::string_view());
      unreadable_ = false;
      return go_on;
    }
    const bool unknown = !e.known || e.from_ops;
    // A known value is visited where it is kept.
    if (e.known) {
      if (e.value) return visit(key, *e.value);
    } else {
      std::optional<std::string> v =
          PendingWrites::over(e, stored != nullptr ? std::optional<std::string>(*stored) : std::nullopt);
      if (v) return visit(key, *v);
    }
    if (!offer_ || !unknown) return true;
    maybe_ = true;
    const bool go_on = visit(key, std::string_view());
    maybe_ = false;
    return go_on;
  }

  const PendingWrites& w_;
  std::string_view lo_, hi_;
  bool reverse_;
  bool probe_;
  bool failed_ = false;
  bool span_set_ = false;
  KeyRanges::Map::const_iterator span_;
  bool offer_ = false;
  bool maybe_ = false;
  bool offer_unreadable_ = false;
  bool unreadable_ = false;
  std::string failed_at_;
  std::string passed_;
  It next_;
};

// A pending versionstamped value or key is known as unreadable: a read
// that reaches it fails.
bool ReadView::written(std::string_view key) const {
  const auto* e = writes_.entry(key);
  return e != nullptr && (e->known || e->unreadable);
}

bool ReadView::known_at(std::string_view key) const {
  if (read_.contains(key) || keys_.count(key) != 0 || written(key)) return true;
  return writes_.cleared().contains(key) || writes_.unreadable().contains(key);
}

bool ReadView::known_below(std::string_view at) const {
  for (const KeyRanges* k : {&read_, &writes_.cleared(), &writes_.unreadable()})
    if (k->find_below(at) != k->spans().end()) return true;
  if (at.empty() || at.back() != '\0') return false;
  std::string_view k = at.substr(0, at.size() - 1);
  return keys_.count(k) != 0 || written(k);
}

std::string ReadView::known_end(std::string_view at, bool whole, bool* read) const {
  std::string e(at);
  for (;;) {
    bool moved = false;
    for (const KeyRanges* k : {&read_, &writes_.cleared(), &writes_.unreadable()})
      if (auto it = k->find(e); it != k->spans().end()) {
        if (read != nullptr && k == &read_) *read = true;
        e = it->second;
        moved = true;
      }
    if (!moved) {
      if (keys_.count(e) != 0) {
        if (read != nullptr) *read = true;
      } else if (!written(e)) {
        return e;
      }
      e.push_back('\0');
    }
    if (!whole) return e;
  }
}

std::string ReadView::known_begin(std::string_view at, bool whole, bool* read) const {
  std::string b(at);
  for (;;) {
    bool moved = false;
    for (const KeyRanges* k : {&read_, &writes_.cleared(), &writes_.unreadable()})
      if (auto it = k->find_below(b); it != k->spans().end() && key_less(it->first, b)) {
        if (read != nullptr && k == &read_) *read = true;
        b = it->first;
        moved = true;
      }
    if (!moved) {
      if (b.empty() || b.back() != '\0') return b;
      std::string_view k = std::string_view(b).substr(0, b.size() - 1);
      if (keys_.count(k) != 0) {
        if (read != nullptr) *read = true;
      } else if (!written(k)) {
        return b;
      }
      b.pop_back();
    }
    if (!whole) return b;
  }
}

std::string ReadView::next_known(std::string_view at, std::string_view limit) const {
  std::string_view best = limit;
  for (const KeyRanges* k : {&read_, &writes_.cleared(), &writes_.unreadable()})
    if (auto it = k->spans().upper_bound(at); it != k->spans().end() && std::string_view(it->first) < best)
      best = it->first;
  if (auto it = keys_.upper_bound(at); it != keys_.end() && std::string_view(*it) < best) best = *it;
  for (auto it = writes_.entries().upper_bound(at); it != writes_.entries().end() && std::string_view(it->first) < best;
       ++it)
    if (it->second.known || it->second.unreadable) {
      best = it->first;
      break;
    }
  return std::string(best);
}

std::string ReadView::prev_known(std::string_view at, std::string_view limit) const {
  std::string best(limit);
  for (const KeyRanges* k : {&read_, &writes_.cleared(), &writes_.unreadable()}) {
    auto it = k->spans().lower_bound(at);
    if (it != k->spans().begin() && std::prev(it)->second > best) best = std::prev(it)->second;
  }
  if (auto it = keys_.lower_bound(at); it != keys_.begin() && key_after(*std::prev(it)) > best)
    best = key_after(*std::prev(it));
  for (auto it = writes_.entries().lower_bound(at); it != writes_.entries().begin();) {
    --it;
    if (!(key_after(it->first) > best)) break;
    if (it->second.known || it->second.unreadable) {
      best = key_after(it->first);
      break;
    }
  }
  return best;
}

bool ReadView::touches_writes(std::string_view b, std::string_view e) const {
  for (auto it = writes_.entries().lower_bound(b); it != writes_.entries().end() && std::string_view(it->first) < e;
       ++it)
    if (it->second.known) return true;
  return writes_.cleared().intersects(b, e);
}

bool ReadView::read_before(std::string_view b, std::string_view e) const {
  if (read_.intersects(b, e)) return true;
  auto it = keys_.lower_bound(b);
  return it != keys_.end() && std::string_view(*it) < e;
}

std::optional<std::string> ReadView::edge_row(std::string_view lo, std::string_view hi, bool last) {
  std::optional<std::string> found;
  auto visit = [&](std::string_view k, std::string_view) {
    found = std::string(k);
    return false;
  };
  Walk walk(writes_, lo, hi, last, true);
  if (read_before(lo, hi)) {
    KeptRows rows(rows_, kept_, keys_, store_, lo, hi, last);
    walk.run(&rows, nullptr, visit);
  } else {
    walk.run(static_cast<StoredRows*>(nullptr), nullptr, visit);
  }
  return found;
}

std::string ReadView::next_gap(std::string_view at, std::string_view limit) {
  std::string p(at);
  bool from_here = known_at(p);
  for (;;) {
    std::string x = from_here ? p : next_known(p, limit);
    from_here = false;
    if (!(std::string_view(x) < limit)) return std::string(limit);
    const std::string u(min_key(known_end(x), limit));
    while (x < u) {
      if (writes_.unreadable().contains(x)) return x;
      std::optional<std::string> row = edge_row(x, u, false);
      if (row && *row == x) {
        x.push_back('\0');
        continue;
      }
      // A known gap from x: wider than one key, the database read ends here.
      std::string gap_end = row ? *row : u;
      if (gap_end != key_after(x)) return x;
      x = std::move(gap_end);
    }
    p = u;
    if (!(std::string_view(p) < limit)) return std::string(limit);
  }
}

std::string ReadView::prev_gap(std::string_view at, std::string_view limit) {
  std::string p(at);
  bool from_here = known_below(p);
  for (;;) {
    std::string x = from_here ? p : prev_known(p, limit);
    from_here = false;
    if (!(limit < std::string_view(x))) return std::string(limit);
    const std::string u(max_key(known_begin(x), limit));
    while (u < x) {
      if (writes_.unreadable().find_below(x) != writes_.unreadable().spans().end()) return x;
      std::optional<std::string> row = edge_row(u, x, true);
      if (row && key_after(*row) == x) {
        x = std::move(*row);
        continue;
      }
      std::string gap_begin = row ? key_after(*row) : u;
      if (x != key_after(gap_begin)) return x;
      x = std::move(gap_begin);
    }
    p = u;
    if (!(limit < std::string_view(p))) return std::string(limit);
  }
}

void ReadView::range(std::string_view b, std::string_view e, Limits limits, bool reverse, FirstRead first,
                     Reply& out) {
  out.limits = limits;
  StoreCount count{limits.rows, limits.bytes};
  if (count.bytes_limit > kStoredReplyBytes) count.bytes_limit = kStoredReplyBytes;
  if (first.no_bytes) count.bytes_limit = -1;
  count.sees_end = first.sees_end;
  const Range* skipped = first.skipped ? &*first.skipped : nullptr;
  bool start_read = first.start_read;
  // A reply limited by rows alone goes on past what the transaction knows
  // until it has them all.
  const bool fill = limits.bytes < 0 && limits.rows > 0;
  auto visit = [&](std::string_view k, std::string_view v) { return out.add(k, v); };
  std::string pos(reverse ? e : b);
  for (;;) {
    if (reverse ? !(b < pos) : !(std::string_view(pos) < e)) {
      out.more = false;
      return;
    }
    // What is known from here on (nothing when it is pos itself).
    bool read = false;
    std::string reach = reverse ? known_begin(pos, false, &read) : known_end(pos, false, &read);
    if (reach != pos) {
      // A piece of what is known at a time: the walk stops when the reply
      // is full, the next piece goes on from where this one ends.
      std::string edge = reverse ? std::string(max_key(b, reach)) : std::string(min_key(e, reach));
      std::string_view lo = reverse ? std::string_view(edge) : std::string_view(pos);
      std::string_view hi = reverse ? std::string_view(pos) : std::string_view(edge);
      Walk walk(writes_, lo, hi, reverse);
      if (read || read_before(lo, hi)) {
        KeptRows rows(rows_, kept_, keys_, store_, lo, hi, reverse);
        walk.run(&rows, nullptr, visit);
      } else {
        walk.run(static_cast<StoredRows*>(nullptr), nullptr, visit);
      }
      if (walk.failed()) throw Error(kAccessedUnreadable);
      if (out.full()) {
        out.more = true;
        return;
      }
      pos = std::move(edge);
      skipped = nullptr;
      continue;
    }
    if (!out.kvs.empty() && !fill && !start_read) {
      out.more = true;
      return;
    }
    start_read = false;
    std::string split = reverse ? prev_gap(pos, b) : next_gap(pos, e);
    std::string_view lo = reverse ? std::string_view(split) : std::string_view(pos);
    std::string_view hi = reverse ? std::string_view(pos) : std::string_view(split);
    Conn& c = store_(true);
    count.rows = 0;
    if (fill) count.rows_limit = limits.rows - static_cast<int>(out.kvs.size());
    count.bytes = skipped != nullptr ? stored_bytes(c, skipped->first, skipped->second) : 0;
    // The rows passed finding b were read as well.
    const std::string from = skipped != nullptr && !reverse ? skipped->first : pos;
    skipped = nullptr;
    std::string reached;
    bool failed;
    {
      StoredRows rows(c, lo, hi, reverse);
      Walk walk(writes_, lo, hi, reverse);
      reached = walk.run(&rows, &count, visit);
      failed = walk.failed();
      // What the database sent up to what cannot be read is known.
      if (failed) reached = reverse ? std::string(max_key(reached, walk.failed_at())) : std::string(min_key(reached, walk.failed_at()));
    }
    if (reverse) read_.insert(reached, pos);
    else read_.insert(from, reached);
    if (failed) throw Error(kAccessedUnreadable);
    // A database read that found nothing doubles the next one's bytes.
    if (count.rows == 0 && count.bytes_limit > 0) count.bytes_limit = std::min(2 * count.bytes_limit, kStoredReplyBytes);
    if (out.full()) {
      out.more = true;
      return;
    }
    pos = std::move(reached);
  }
}

std::string ReadView::resolve(const KeySelector& sel, std::string* from, std::string* to, bool keep, bool* fresh,
                              bool past_unreadable, std::string* db_from, Range* read, bool as_bound) {
  const bool forward = sel.offset >= 1;
  std::string base = sel.or_equal ? key_after(sel.key) : sel.key;
  if (base > kMaxKey) base = kMaxKey;
  const size_t n = static_cast<size_t>(forward ? sel.offset : 1 - static_cast<int64_t>(sel.offset));
  // The keys passed on the way count keys with pending operations as
  // present, as the client counts them without reading their values; the
  // key named must be present.
  std::vector<std::string> found;
  Walk* walking = nullptr;
  auto visit = [&](std::string_view k, std::string_view) {
    // A range read's end may be a versionstamped value; counting past one
    // fails.
    if (walking->unreadable()) {
      if (found.size() + 1 < n) return walking->fail_here(k);
      found.emplace_back(k);
      return false;
    }
    if (walking->maybe()) {
      // A range read needs no more than a bound: it may end there.
      if (found.size() + 1 < n || as_bound) {
        found.emplace_back(k);
        return found.size() < n;
      }
      return true;
    }
    found.emplace_back(k);
    return found.size() < n;
  };
  // What the transaction knows first, then the database for the rest.
  const std::string far = forward ? kMaxKey : std::string();
  // A piece of what is known at a time, as long as the count is short.
  std::string edge = base;
  while (found.size() < n && (!forward || edge < far)) {
    bool known_read = false;
    std::string reach = forward ? known_end(edge, false, &known_read) : known_begin(edge, false, &known_read);
    if (reach == edge) break;
    std::string start = std::move(edge);
    edge = forward ? std::string(min_key(reach, kMaxKey)) : std::move(reach);
    std::string_view lo = forward ? std::string_view(start) : std::string_view(edge);
    std::string_view hi = forward ? std::string_view(edge) : std::string_view(start);
    Walk walk(writes_, lo, hi, !forward, past_unreadable);
    walk.offer_unknown();
    if (as_bound) walk.offer_unreadable();
    walking = &walk;
    if (known_read || read_before(lo, hi)) {
      KeptRows rows(rows_, kept_, keys_, store_, lo, hi, !forward);
      walk.run(&rows, nullptr, visit);
    } else {
      walk.run(static_cast<StoredRows*>(nullptr), nullptr, visit);
    }
    if (walk.failed()) throw Error(kAccessedUnreadable);
  }
  // The database is asked for as many rows as keys are still to count, and
  // again while that leaves the count short; what it sent is known.
  std::string covered = edge;
  if (found.size() < n && edge != far) {
    if (fresh != nullptr) *fresh = true;
    if (db_from != nullptr) *db_from = edge;
    std::string_view lo = forward ? std::string_view(edge) : std::string_view(far);
    std::string_view hi = forward ? std::string_view(far) : std::string_view(edge);
    Walk walk(writes_, lo, hi, !forward, past_unreadable);
    walk.offer_unknown();
    if (as_bound) walk.offer_unreadable();
    walking = &walk;
    StoredRows rows(store_(true), lo, hi, !forward);
    StoreCount count{0, -1};
    do {
      count.rows_limit = static_cast<int>(n - found.size());
      count.rows = 0;
      covered = walk.run(&rows, &count, visit);
    } while (count.full() && found.size() < n);
    if (walk.failed()) throw Error(kAccessedUnreadable);
  }
  std::string key = found.size() >= n ? found[n - 1] : far;
  if (forward) {
    *from = base;
    *to = key < kMaxKey ? key_after(key) : kMaxKey;
  } else {
    *from = key;
    *to = base;
  }
  // What came from the database: the known part before it is known anyway.
  *read = Range();
  if (edge != covered) *read = forward ? Range(edge, std::max(*to, covered)) : Range(std::min(*from, covered), edge);
  if (keep) read_.insert(read->first, read->second);
  return key;
}

void ReadView::conflict(std::string_view b, std::string_view e) {
  // The keys whose values the transaction wrote: its own writes decide what
  // it read there. The cleared spans and the written keys are met in order,
  // the parts between them added as they come.
  const auto& cleared = writes_.cleared().spans();
  const auto& entries = writes_.entries();
  auto c = cleared.upper_bound(b);
  if (c != cleared.begin() && key_less(b, std::prev(c)->second)) --c;
  auto entry = entries.lower_bound(b);
  std::string from(b), after;
  auto cut = [&](std::string_view lo, std::string_view hi) {
    if (key_less(from, lo)) conflicts_.insert(from, key_less(lo, e) ? lo : e);
    if (key_less(from, hi)) from.assign(hi);
  };
  while (key_less(from, e)) {
    const bool span = c != cleared.end() && key_less(c->first, e);
    while (entry != entries.end() && key_less(entry->first, e) && !entry->second.known) ++entry;
    const bool key = entry != entries.end() && key_less(entry->first, e);
    if (!span && !key) break;
    if (span && (!key || !key_less(entry->first, c->first))) {
      cut(c->first, c->second);
      ++c;
    } else {
      after.assign(entry->first).push_back('\0');
      cut(entry->first, after);
      ++entry;
    }
  }
  if (key_less(from, e)) conflicts_.insert(from, e);
}

std::optional<std::string> ReadView::get(std::string_view key, bool snapshot) {
  if (writes_.unreadable().contains(key)) throw Error(kAccessedUnreadable);
  const auto* e = writes_.entry(key);
  if (e != nullptr && e->unreadable) throw Error(kAccessedUnreadable);
  // A value known without the stored one (an entry inside a cleared span
  // is known).
  if (e != nullptr ? e->known : writes_.cleared().contains(key))
    return e != nullptr ? e->value : std::optional<std::string>();
  // A key read one by one is kept, and so is a part read again.
  std::optional<std::string> stored;
  auto read = keys_.lower_bound(key);
  if ((read != keys_.end() && *read == key) || kept_.contains(key)) {
    if (auto row = rows_.find(key); row != rows_.end()) stored = row->second;
  } else {
    stored = stored_value(store_(!read_.contains(key)), key);
    keys_.emplace_hint(read, key);
    if (stored) rows_.emplace(key, *stored);
  }
  if (!snapshot) conflicts_.insert(key, key_after(key));
  return e != nullptr ? PendingWrites::over(*e, std::move(stored)) : stored;
}

std::string ReadView::get_key(const KeySelector& sel, bool snapshot) {
  std::string from, to;
  Range read;
  std::string key = resolve(sel, &from, &to, true, nullptr, false, nullptr, &read, false);
  if (!snapshot) conflict(from, to);
  return key;
}

RangeResult ReadView::get_range(const KeySelector& begin, const KeySelector& end, Limits limits, bool snapshot,
                                bool reverse) {
  RangeResult out;
  // A begin that cannot come before the end: nothing is read.
  if (begin.offset >= end.offset &&
      (begin.key > end.key || (begin.key == end.key && begin.or_equal >= end.or_equal)))
    return out;
  if (begin.offset == 1 && begin.key >= kMaxKey) return out;
  // A selector that counts back is resolved first, and what that read is
  // known once the range read is done. One that counts forward is found by
  // the database as it reads the range: the rows it passes count against the
  // reply's bytes, and only the rows the reply returns become known. A
  // begin the database had to find starts the reply with a database read.
  auto plain = [](const KeySelector& sel) { return sel.or_equal ? key_after(sel.key) : sel.key; };
  std::vector<Range> later;
  std::string b, e, b_from, b_to, e_from, e_to, b_db, e_db;
  bool b_fresh = false, e_fresh = false;
  Range b_read, e_read;
  b = begin.offset == 1 ? plain(begin) : resolve(begin, &b_from, &b_to, false, &b_fresh, false, &b_db, &b_read, true);
  // The database counts an end forward past what this transaction cannot
  // read yet.
  e = end.offset == 1 ? plain(end) : resolve(end, &e_from, &e_to, false, &e_fresh, end.offset > 1, &e_db, &e_read, true);
  if (begin.offset <= 0) later.push_back(b_read);
  if (end.offset <= 0) later.push_back(e_read);
  const bool counted_begin = begin.offset > 1;
  const bool counted_back_end = end.offset <= 0 && e_fresh;
  // An end counted forward: the read covers only the rows returned.
  const bool open_end = end.offset > 1;
  if (b > kMaxKey) b = kMaxKey;
  if (e > kMaxKey) e = kMaxKey;
  Reply r;
  // A reply limited by rows is mostly short: room for them at once.
  if (limits.rows > 0) r.kvs.reserve(static_cast<size_t>(std::min(limits.rows, 256)));
  if (b < e) {
    // The database finds a selector at the start of the read as it reads,
    // counting the rows it passes; one at the far end it finds first,
    // without a byte limit for the reply.
    FirstRead first;
    first.start_read = counted_begin || (begin.offset <= 0 && b_fresh);
    // The database is handed the count where the transaction's knowledge
    // ends.
    if (!reverse && counted_begin && b_fresh) first.skipped = Range(b_db, b);
    if (reverse && counted_back_end) first.skipped = Range(e, e_to);
    first.no_bytes = reverse ? counted_begin : counted_back_end;
    first.sees_end = reverse ? counted_begin : (open_end || counted_back_end);
    range(b, e, limits, reverse, first, r);
  }
  for (const auto& [from, to] : later) read_.insert(from, to);
  // An end counted forward over keys this transaction set is counted here,
  // not by the database: what that read is known.
  if (open_end && touches_writes(e_from, e)) read_.insert(e_from, e_to);
  // Counting from below the range's begin, the database read the keys it
  // counted and the end itself.
  if (open_end && e_from < b) read_.insert(e_from, e_to);
  if (!snapshot) {
    if (begin.offset <= 0) conflict(b_from, b_to);
    if (counted_begin) conflict(b_from, min_key(key_after(b), e));
    if (end.offset <= 0) conflict(e_from, e_to);
    if (open_end && !(b < e)) conflict(e_from, e);
  }
  if (!(b < e)) return out;
  // How far the reply's rows reach.
  std::string lo = b, hi = e;
  if (r.more || open_end) {
    if (r.kvs.empty()) {
      lo = hi = b;
    } else if (reverse) {
      if (r.more) lo = r.kvs.back().key;
      // The database counted the end forward from its key.
      if (open_end) {
        hi = key_after(r.kvs.front().key);
        if (e_from < lo) lo = e_from;
      }
    } else {
      hi = key_after(r.kvs.back().key);
    }
  }
  if (!snapshot && lo < hi) conflict(lo, hi);
  out.kvs = std::move(r.kvs);
  out.more = r.more;
  return out;
}

}  // namespace tolvin::fdb::embedded
