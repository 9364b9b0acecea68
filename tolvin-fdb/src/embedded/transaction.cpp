// A transaction of the embedded engine: reads at one SQLite snapshot, writes
// buffered with read-your-writes, conflicts checked at commit.
#include <algorithm>
#include <limits>
#include <random>
#include <thread>

#include "embedded/engine.hpp"

namespace tolvin::fdb::embedded {

namespace {

constexpr int kKeyOutsideLegalRange = 2004;
constexpr int kExactModeWithoutLimits = 2210;
constexpr double kFirstBackoff = 0.01;
constexpr double kMaxBackoff = 1.0;

// What a storage server charges each row of a reply against the byte limit
// besides its key and value: the size of its in-memory key-value reference,
// laid out as the C API's FDBKeyValue (24 bytes on a 64-bit build).
constexpr size_t kRowOverhead = 24;
// Reply sizes of the client's streaming modes.
constexpr size_t kReplyBytes = 80'000;
constexpr size_t kIterationBytes[] = {4'096, 6'144, 9'216, 13'824, 20'736, 31'104, 46'656, 69'984, 80'000, 120'000};

double jitter() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

// Steps one scan statement of a snapshot connection over [lo, hi).
class DbCursor {
 public:
  DbCursor(Conn& c, std::string_view lo, std::string_view hi, bool reverse)
      : conn_(c), s_(c.stmt(reverse ? Sql::ScanRev : Sql::ScanFwd)) {
    bind_blob(s_.get(), 1, lo);
    bind_blob(s_.get(), 2, hi);
    step();
  }
  bool valid() const { return valid_; }
  std::string_view key() const { return column_blob(s_.get(), 0); }
  std::string_view value() const { return column_blob(s_.get(), 1); }
  void next() { step(); }

 private:
  void step() {
    int rc = sqlite3_step(s_.get());
    if (rc == SQLITE_ROW) valid_ = true;
    else if (rc == SQLITE_DONE) valid_ = false;
    else conn_.fail(rc, "reading a range");
  }
  Conn& conn_;
  StmtScope s_;
  bool valid_ = false;
};

// The rows of [lo, hi) as this transaction sees them: the snapshot merged
// with its own pending writes.
class MergedCursor {
 public:
  MergedCursor(Conn& c, const WriteSet& ws, std::string lo, std::string hi, bool reverse)
      : ws_(ws), lo_(std::move(lo)), hi_(std::move(hi)), reverse_(reverse), db_(c, lo_, hi_, reverse) {
    first_ = ws.entries().lower_bound(lo_);
    last_ = ws.entries().lower_bound(hi_);
    cur_ = reverse ? last_ : first_;
  }

  bool next(std::string& key, std::string& value) {
    for (;;) {
      bool have_db = db_.valid();
      bool have_loc = reverse_ ? cur_ != first_ : cur_ != last_;
      if (!have_db && !have_loc) return false;
      auto loc = have_loc ? (reverse_ ? std::prev(cur_) : cur_) : cur_;
      int cmp;
      if (have_db && have_loc) {
        int c = db_.key().compare(loc->first);
        cmp = reverse_ ? -c : c;
      } else {
        cmp = have_db ? -1 : 1;
      }
      if (cmp < 0) {
        std::string_view k = db_.key();
        if (ws_.is_cleared(k)) {
          db_.next();
          continue;
        }
        // Built at their size: the callers pass empty strings.
        key = std::string(k);
        value = std::string(db_.value());
        db_.next();
        return true;
      }
      std::optional<std::string_view> stored;
      if (cmp == 0) stored = db_.value();
      auto v = WriteSet::resolve(loc->second, stored);
      if (cmp == 0) db_.next();
      if (reverse_) --cur_;
      else ++cur_;
      if (v) {
        key = loc->first;
        value = std::move(*v);
        return true;
      }
    }
  }

 private:
  const WriteSet& ws_;
  std::string lo_, hi_;
  bool reverse_;
  DbCursor db_;
  WriteSet::Entries::const_iterator first_, last_, cur_;
};

bool plain(const KeySelector& s) { return !s.or_equal && s.offset == 1; }

class EmbeddedTransaction final : public TransactionImpl {
 public:
  explicit EmbeddedTransaction(std::shared_ptr<Engine> e) : eng_(std::move(e)), created_(Clock::now()) {}
  ~EmbeddedTransaction() override { eng_->release_reader(std::move(conn_)); }

  Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    return read<std::optional<std::string>>([&]() -> std::optional<std::string> {
      if (key >= kMaxKey) throw Error(kKeyOutsideLegalRange);
      // No stored key can be that long.
      if (key.size() > kKeyLimit) return std::nullopt;
      const Entry* e = ws_.find(key);
      if (!e && ws_.is_cleared(key)) return std::nullopt;
      if (!WriteSet::depends_on_store(e)) return WriteSet::resolve(*e, std::nullopt);
      auto st = stored(key);
      if (!snapshot) add_read(std::string(key), key_after(key));
      if (!e) return st;
      return WriteSet::resolve(*e, st ? std::optional<std::string_view>(*st) : std::nullopt);
    });
  }

  Future<std::string> get_key(const KeySelector& sel, bool snapshot) override {
    return read<std::string>([&] {
      if (sel.key > kMaxKey) throw Error(kKeyOutsideLegalRange);
      std::string r = resolve(sel);
      if (!snapshot) {
        const std::string& lo = std::min(r, sel.key);
        add_read(lo, key_after(std::max(r, sel.key)));
      }
      return r;
    });
  }

  Future<RangeResult> get_range(const KeySelector& begin, const KeySelector& end,
                                const RangeOptions& opts) override {
    return read<RangeResult>([&] { return range(begin, end, opts); });
  }

  Future<std::vector<std::string>> get_range_split_points(std::string_view begin, std::string_view end,
                                                          int64_t chunk_size) override {
    return read<std::vector<std::string>>([&] {
      if (begin > end) throw Error(code::inverted_range);
      if (end > kMaxKey) throw Error(kKeyOutsideLegalRange);
      if (chunk_size <= 0) throw Error(code::invalid_option_value);
      std::vector<std::string> out{std::string(begin)};
      Conn& c = snap();
      StmtScope s(c.stmt(Sql::ScanSizes));
      bind_blob(s.get(), 1, begin);
      bind_blob(s.get(), 2, end);
      int64_t acc = 0;
      for (;;) {
        int rc = sqlite3_step(s.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) c.fail(rc, "measuring a range");
        std::string_view k = column_blob(s.get(), 0);
        int64_t size = sqlite3_column_int64(s.get(), 1);
        if (acc > 0 && acc + size > chunk_size) {
          if (k != out.back()) out.emplace_back(k);
          acc = 0;
        }
        acc += size;
      }
      if (out.back() != end) out.emplace_back(end);
      return out;
    });
  }

  void set(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    check_usable();
    check_write_key(key);
    if (value.size() > kValueLimit) throw Error(code::value_too_large);
    ws_.set(key, value);
    add_write(key, key_after(key));
  }

  void clear(std::string_view key) override {
    std::lock_guard lk(mu_);
    check_usable();
    if (key >= kMaxKey) throw Error(kKeyOutsideLegalRange);
    if (key.size() > kKeyLimit) return;  // no such key can exist
    ws_.clear(key);
    add_write(key, key_after(key));
  }

  void clear_range(std::string_view begin, std::string_view end) override {
    std::lock_guard lk(mu_);
    check_usable();
    if (begin > end) throw Error(code::inverted_range);
    if (end > kMaxKey) throw Error(kKeyOutsideLegalRange);
    // Longer keys cannot exist, so the cut ends bound the same keys.
    begin = begin.substr(0, kKeyLimit + 1);
    end = end.substr(0, kKeyLimit + 1);
    if (begin >= end) return;
    ws_.clear_range(begin, end);
    add_write(begin, std::string(end));
  }

  void atomic_op(std::string_view key, std::string_view param, MutationType type) override {
    std::lock_guard lk(mu_);
    check_usable();
    if (!valid_mutation(type)) throw Error(code::invalid_mutation_type);
    check_write_key(key);
    if (param.size() > kValueLimit) throw Error(code::value_too_large);
    ws_.atomic(key, param, type);
    add_write(key, key_after(key));
  }

  void set_option(TransactionOption opt, std::optional<int64_t> value) override {
    std::lock_guard lk(mu_);
    switch (opt) {
      case TransactionOption::NextWriteNoWriteConflictRange:
        no_write_conflict_ = true;
        return;
      case TransactionOption::Timeout:
        if (!value || *value < 0) throw Error(code::invalid_option_value);
        timeout_ms_ = *value;
        return;
    }
    throw Error(code::invalid_option);
  }

  void commit() override {
    std::lock_guard lk(mu_);
    check_usable();
    // Whatever the outcome, the transaction is spent until on_error or reset.
    committed_ = true;
    if (ws_.empty()) {
      clear_state();
      return;
    }
    CommitRequest req;
    req.writes = &ws_;
    req.write_ranges = std::move(writes_);
    writes_.clear();
    normalize(req.write_ranges);
    if (rv_ >= 0) {
      req.read_ranges = std::move(reads_);
      reads_.clear();
      normalize(req.read_ranges);
      req.read_version = rv_;
      req.read_version_at = rv_at_;
    }
    // Counted as the cluster counts what it is sent: the net mutations and
    // the merged conflict ranges.
    req.bytes = ws_.mutation_bytes() + range_bytes(req.read_ranges) + range_bytes(req.write_ranges);
    if (req.bytes > kTransactionLimit) {
      clear_state();
      throw Error(code::transaction_too_large);
    }
    req.deadline = deadline();
    drop_snapshot();
    eng_->commit(req);
    clear_state();
    if (req.error != 0) throw Error(req.error);
  }

  void on_error(const Error& e) override {
    std::lock_guard lk(mu_);
    if (!e.retryable()) throw e;
    auto dl = deadline();
    if (Clock::now() >= dl) throw Error(code::transaction_timed_out);
    auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(backoff_ * jitter()));
    backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    drop_snapshot();
    if (dl - Clock::now() <= delay) {
      std::this_thread::sleep_until(dl);
      throw Error(code::transaction_timed_out);
    }
    std::this_thread::sleep_for(delay);
    // The timeout and its clock survive a retry, as with the real client.
    clear_state();
    committed_ = false;
  }

  void reset() override {
    std::lock_guard lk(mu_);
    clear_state();
    timeout_ms_ = 0;
    created_ = Clock::now();
    backoff_ = kFirstBackoff;
    cancelled_ = false;
    committed_ = false;
  }

  void cancel() override {
    std::lock_guard lk(mu_);
    cancelled_ = true;
    drop_snapshot();
  }

 private:
  template <class T, class F>
  Future<T> read(F&& body) {
    try {
      std::lock_guard lk(mu_);
      check_usable();
      if (eng_->inject(eng_->faults().too_old)) throw Error(code::transaction_too_old);
      try {
        return Future<T>::ready(body());
      } catch (const Busy&) {
        drop_snapshot();
        if (Clock::now() >= deadline()) throw Error(code::transaction_timed_out);
        throw Error(code::io_error, "embedded engine: the cell stayed locked");
      }
    } catch (...) {
      return Future<T>::failed(std::current_exception());
    }
  }

  Clock::time_point deadline() const {
    return timeout_ms_ > 0 ? created_ + std::chrono::milliseconds(timeout_ms_) : Clock::time_point::max();
  }

  void check_usable() {
    // A commit does not reset the transaction (API version 730).
    if (committed_) throw Error(code::used_during_commit);
    if (cancelled_) throw Error(code::transaction_cancelled);
    if (timeout_ms_ > 0 && Clock::now() >= deadline()) {
      drop_snapshot();
      throw Error(code::transaction_timed_out);
    }
  }

  static void check_write_key(std::string_view key) {
    if (key >= kMaxKey) throw Error(kKeyOutsideLegalRange);
    if (key.size() > kKeyLimit) throw Error(code::key_too_large);
  }

  // The read snapshot, taken at the first read that needs the store.
  Conn& snap() {
    auto now = Clock::now();
    if (!conn_) {
      if (rv_ >= 0) throw Error(code::transaction_too_old);  // dropped when it aged out
      conn_ = eng_->acquire_reader(std::min(deadline(), now + kLockCap));
      conn_->deadline = std::min(deadline(), now + kLockCap);
      // The published version first: every commit up to it is then in the
      // snapshot, which starts with the first read after BEGIN.
      rv_ = conn_->query_int(Sql::ReadPublished, 0);
      conn_->run(Sql::Begin);
      conn_->in_txn = true;
      rv_at_ = now;
    } else if (now - rv_at_ > kWindow) {
      drop_snapshot();
      throw Error(code::transaction_too_old);
    }
    conn_->deadline = std::min(deadline(), now + kLockCap);
    return *conn_;
  }

  void drop_snapshot() {
    if (conn_) eng_->release_reader(std::move(conn_));
  }

  void clear_state() {
    drop_snapshot();
    rv_ = -1;
    ws_ = WriteSet();
    reads_.clear();
    writes_.clear();
    reads_merged_ = writes_merged_ = 0;
    no_write_conflict_ = false;
  }

  // Repeated reads and writes of the same keys are merged as they come, so
  // that their ranges take the room of one.
  static void add_range(std::vector<Range>& v, size_t& merged, std::string b, std::string e) {
    v.emplace_back(std::move(b), std::move(e));
    if (v.size() >= std::max<size_t>(1024, 2 * merged)) {
      normalize(v);
      merged = v.size();
    }
  }

  void add_read(std::string b, std::string e) { add_range(reads_, reads_merged_, std::move(b), std::move(e)); }

  void add_write(std::string_view b, std::string e) {
    if (no_write_conflict_) {
      no_write_conflict_ = false;
      return;
    }
    add_range(writes_, writes_merged_, std::string(b), std::move(e));
  }

  std::optional<std::string> stored(std::string_view key) {
    Conn& c = snap();
    StmtScope s(c.stmt(Sql::Get));
    bind_blob(s.get(), 1, key);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return std::string(column_blob(s.get(), 0));
    if (rc != SQLITE_DONE) c.fail(rc, "reading a value");
    return std::nullopt;
  }

  // The key a selector names in this transaction's view, clamped to the
  // normal keyspace ("" before the first key, \xff past the last).
  std::string resolve(const KeySelector& sel) {
    Conn& c = snap();
    std::string k, v;
    if (sel.offset >= 1) {
      std::string lo = sel.or_equal ? key_after(sel.key) : sel.key;
      if (lo >= kMaxKey) return kMaxKey;
      MergedCursor cur(c, ws_, std::move(lo), kMaxKey, false);
      for (int i = 0; i < sel.offset; ++i)
        if (!cur.next(k, v)) return kMaxKey;
      return k;
    }
    std::string hi = sel.or_equal ? key_after(sel.key) : sel.key;
    if (hi > kMaxKey) hi = kMaxKey;
    MergedCursor cur(c, ws_, std::string(), std::move(hi), true);
    for (int64_t i = 0; i < 1 - static_cast<int64_t>(sel.offset); ++i)
      if (!cur.next(k, v)) return std::string();
    return k;
  }

  RangeResult range(const KeySelector& begin, const KeySelector& end, const RangeOptions& opts) {
    if (opts.limit < 0 || opts.target_bytes < 0) throw Error(code::range_limits_invalid);
    size_t byte_cap = kReplyBytes;
    switch (opts.mode) {
      case StreamingMode::WantAll:
      case StreamingMode::Serial: byte_cap = kReplyBytes; break;
      case StreamingMode::Exact:
        if (opts.limit == 0 && opts.target_bytes == 0) throw Error(kExactModeWithoutLimits);
        byte_cap = std::numeric_limits<size_t>::max();
        break;
      case StreamingMode::Small: byte_cap = 256; break;
      case StreamingMode::Medium: byte_cap = 1'000; break;
      case StreamingMode::Large: byte_cap = 4'096; break;
      case StreamingMode::Iterator:
        if (opts.iteration <= 0) throw Error(code::client_invalid_operation);
        byte_cap = kIterationBytes[std::min(opts.iteration, 10) - 1];
        break;
      default: throw Error(code::invalid_option_value);
    }
    if (opts.target_bytes > 0) byte_cap = std::min(byte_cap, static_cast<size_t>(opts.target_bytes));
    const size_t row_cap = opts.limit > 0 ? static_cast<size_t>(opts.limit) : std::numeric_limits<size_t>::max();
    if (begin.key > kMaxKey || end.key > kMaxKey) throw Error(kKeyOutsideLegalRange);

    const bool plain_begin = plain(begin), plain_end = plain(end);
    if (plain_begin && plain_end && begin.key >= end.key) return {};
    // A plain selector bounds the same keys as the key it resolves to.
    std::string rb = plain_begin ? begin.key : resolve(begin);
    std::string re = plain_end ? end.key : resolve(end);
    if (re > kMaxKey) re = kMaxKey;
    // Where this read's outcome depends on the store, selectors included.
    std::string cb = std::min(rb, begin.key);
    std::string ce = plain_end ? re : std::max(key_after(re), end.or_equal ? key_after(end.key) : end.key);

    RangeResult out;
    // Room for the whole reply, judged by its first row.
    auto reserve = [&](size_t first_row_bytes) {
      out.kvs.reserve(std::min({row_cap, byte_cap / std::max<size_t>(first_row_bytes, 1) + 2, size_t{1} << 16}));
    };
    // A reply that fills its row limit or byte cap reports `more` without
    // looking past its last row, as a storage server does.
    auto full = [&](size_t bytes) { return out.kvs.size() == row_cap || bytes >= byte_cap; };
    if (rb < re && ws_.empty()) {
      // Nothing of this transaction's own to merge in.
      DbCursor cur(snap(), rb, re, opts.reverse);
      size_t bytes = 0;
      for (;;) {
        if (full(bytes)) {
          out.more = true;
          break;
        }
        if (!cur.valid()) break;
        const KeyValue& kv = out.kvs.emplace_back(KeyValue{std::string(cur.key()), std::string(cur.value())});
        bytes += kRowOverhead + kv.key.size() + kv.value.size();
        if (out.kvs.size() == 1) reserve(bytes);
        cur.next();
      }
    } else if (rb < re) {
      MergedCursor cur(snap(), ws_, rb, re, opts.reverse);
      size_t bytes = 0;
      for (;;) {
        if (full(bytes)) {
          out.more = true;
          break;
        }
        KeyValue& kv = out.kvs.emplace_back();
        if (!cur.next(kv.key, kv.value)) {
          out.kvs.pop_back();
          break;
        }
        bytes += kRowOverhead + kv.key.size() + kv.value.size();
        if (out.kvs.size() == 1) reserve(bytes);
      }
    }
    if (!out.kvs.empty() && eng_->inject(eng_->faults().short_reply)) {
      out.kvs.resize(1 + eng_->draw(out.kvs.size()));
      out.more = true;
    }
    if (out.more) {
      if (opts.reverse) cb = out.kvs.back().key;
      else ce = key_after(out.kvs.back().key);
    }
    if (!opts.snapshot) add_read(std::move(cb), std::move(ce));
    return out;
  }

  std::shared_ptr<Engine> eng_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  int64_t rv_ = -1;
  Clock::time_point rv_at_{};
  WriteSet ws_;
  std::vector<Range> reads_, writes_;
  size_t reads_merged_ = 0, writes_merged_ = 0;  // sizes after the last merge
  bool committed_ = false;
  bool no_write_conflict_ = false;
  int64_t timeout_ms_ = 0;
  Clock::time_point created_;
  bool cancelled_ = false;
  double backoff_ = kFirstBackoff;
};

}  // namespace

std::unique_ptr<TransactionImpl> make_transaction(std::shared_ptr<Engine> engine) {
  return std::make_unique<EmbeddedTransaction>(std::move(engine));
}

}  // namespace tolvin::fdb::embedded
