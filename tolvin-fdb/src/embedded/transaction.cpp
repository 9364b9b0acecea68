// A transaction of the embedded engine: reads at one SQLite snapshot under its
// own pending writes, conflicts checked at commit.
#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <thread>

#include "embedded/engine.hpp"
#include "embedded/pending.hpp"
#include "embedded/view.hpp"

namespace tolvin::fdb::embedded {

namespace {

constexpr int kKeyOutsideLegalRange = 2004;
constexpr int kExactModeWithoutLimits = 2210;
constexpr double kFirstBackoff = 0.01;
constexpr double kMaxBackoff = 1.0;

// Reply sizes of the client's streaming modes (exact, small, medium, large,
// serial; want-all is serial), and the iterator mode's growth by iteration.
constexpr int kModeBytes[] = {-1, 256, 1'000, 4'096, 80'000};
constexpr int kIterationBytes[] = {4'096, 6'144, 9'216, 13'824, 20'736, 31'104, 46'656, 69'984, 80'000, 120'000};

double jitter() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(0.5, 1.0)(rng);
}

uint32_t le32_at_end(std::string_view s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[s.size() - 4 + i])) << (8 * i);
  return v;
}

void put_be(std::string& s, size_t pos, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) {
    s[pos + i] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

}  // namespace

// Where a versionstamp goes in a key or value with its 4-byte offset at the
// end; client_invalid_operation when it does not fit.
size_t versionstamp_offset(std::string_view with_offset) {
  if (with_offset.size() < 4) throw Error(code::client_invalid_operation);
  int32_t pos = static_cast<int32_t>(le32_at_end(with_offset));
  if (pos < 0 || static_cast<size_t>(pos) + 10 > with_offset.size() - 4) throw Error(code::client_invalid_operation);
  return static_cast<size_t>(pos);
}

std::string place_versionstamp(std::string_view with_offset, int64_t version, uint16_t order) {
  size_t pos = versionstamp_offset(with_offset);
  std::string out(with_offset.substr(0, with_offset.size() - 4));
  put_be(out, pos, static_cast<uint64_t>(version), 8);
  put_be(out, pos + 8, order, 2);
  return out;
}

namespace {

class EmbeddedTransaction final : public TransactionImpl {
 public:
  explicit EmbeddedTransaction(std::shared_ptr<Engine> e)
      : eng_(std::move(e)), created_(Clock::now()) {
    fresh_state();
  }
  ~EmbeddedTransaction() override { eng_->release_reader(std::move(conn_)); }

  Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    return read<std::optional<std::string>>([&]() -> std::optional<std::string> {
      check_readable();
      if (key >= kMaxKey) throw Error(kKeyOutsideLegalRange);
      // No stored key can be that long.
      if (key.size() > kKeyLimit) return std::nullopt;
      return reading([&] { return view_->get(key, snapshot); });
    });
  }

  Future<std::string> get_key(const KeySelector& sel, bool snapshot) override {
    return read<std::string>([&] {
      check_readable();
      if (sel.key > kMaxKey) throw Error(kKeyOutsideLegalRange);
      return reading([&] { return view_->get_key(sel, snapshot); });
    });
  }

  Future<RangeResult> get_range(const KeySelector& begin, const KeySelector& end,
                                const RangeOptions& opts) override {
    return read<RangeResult>([&] { return range(begin, end, opts); });
  }

  Future<std::vector<std::string>> get_range_split_points(std::string_view begin, std::string_view end,
                                                          int64_t chunk_size) override {
    return read<std::vector<std::string>>([&] {
      check_readable();
      if (begin > end) throw Error(code::inverted_range);
      if (end > kMaxKey) throw Error(kKeyOutsideLegalRange);
      if (chunk_size <= 0) throw Error(code::invalid_option_value);
      std::vector<std::string> out{std::string(begin)};
      Conn& c = snap(true);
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

  // Writes fail at the call only for what the client rejects at once; a
  // timed-out or cancelled transaction takes them and fails at commit.
  void set(std::string_view key, std::string_view value) override {
    std::lock_guard lk(mu_);
    check_unused();
    check_write_key(key);
    if (value.size() > kValueLimit) throw Error(code::value_too_large);
    writes_->set(key, value, take_conflict());
  }

  void clear(std::string_view key) override {
    std::lock_guard lk(mu_);
    check_unused();
    if (key >= kMaxKey) throw Error(kKeyOutsideLegalRange);
    const bool conflict = take_conflict();
    if (key.size() > kKeyLimit) return;  // no such key can exist
    writes_->clear(key, key_after(key), conflict);
  }

  void clear_range(std::string_view begin, std::string_view end) override {
    std::lock_guard lk(mu_);
    check_unused();
    if (begin > end) throw Error(code::inverted_range);
    if (end > kMaxKey) throw Error(kKeyOutsideLegalRange);
    const bool conflict = take_conflict();
    // Longer keys cannot exist, so the cut ends bound the same keys.
    begin = begin.substr(0, kKeyLimit + 1);
    end = end.substr(0, kKeyLimit + 1);
    if (begin >= end) return;
    writes_->clear(begin, end, conflict);
  }

  void atomic_op(std::string_view key, std::string_view param, MutationType type) override {
    std::lock_guard lk(mu_);
    check_unused();
    check_write_key(key);
    if (param.size() > kValueLimit) throw Error(code::value_too_large);
    int t = static_cast<int>(type);
    switch (type) {
      case MutationType::Min: t = kMinV2; break;
      case MutationType::BitAnd: t = kAndV2; break;
      case MutationType::Add:
      case MutationType::BitOr:
      case MutationType::BitXor:
      case MutationType::AppendIfFits:
      case MutationType::Max:
      case MutationType::ByteMin:
      case MutationType::ByteMax:
      case MutationType::CompareAndClear:
      case MutationType::SetVersionstampedKey:
      case MutationType::SetVersionstampedValue:
        break;
      default:
        throw Error(code::invalid_mutation_type);
    }
    const bool conflict = take_conflict();
    if (t == kVersionstampedKey) {
      // Until the commit the key is unknown: the keys it may become cannot
      // be read, and it makes no write conflict range of its own here (the
      // commit adds the key it became).
      size_t pos = versionstamp_offset(key);
      const int64_t low = rv_ >= 0 ? rv_ : 0;
      std::string b = place_versionstamp(key, low, 0);
      std::string e = place_versionstamp(key, std::numeric_limits<int64_t>::max(), 0xffff);
      std::memset(e.data() + pos, 0xff, 10);
      e = key_after(e);
      if (e > kMaxKey) e = kMaxKey;
      writes_->stamp_key(key, param, b, e);
      return;
    }
    if (t == kVersionstampedValue) versionstamp_offset(param);
    writes_->atomic(key, t, param, conflict);
  }

  void add_conflict_range(std::string_view begin, std::string_view end, ConflictRangeType type) override {
    std::lock_guard lk(mu_);
    check_unused();
    if (begin > end) throw Error(code::inverted_range);
    if (end > kMaxKey) throw Error(kKeyOutsideLegalRange);
    begin = begin.substr(0, kKeyLimit + 1);
    end = end.substr(0, kKeyLimit + 1);
    if (begin >= end) return;
    if (type == ConflictRangeType::Read) view_->add_read_conflict(begin, end);
    else writes_->add_conflict(begin, end);
  }

  void set_option(TransactionOption opt, std::optional<int64_t> value) override {
    std::lock_guard lk(mu_);
    switch (opt) {
      case TransactionOption::NextWriteNoWriteConflictRange:
        if (value) throw Error(code::invalid_option_value);
        no_write_conflict_ = true;
        return;
      case TransactionOption::Timeout:
        if (!value || *value < 0 || *value > std::numeric_limits<int>::max())
          throw Error(code::invalid_option_value);
        timeout_ms_ = *value;
        return;
    }
    throw Error(code::invalid_option);
  }

  void commit() override {
    std::lock_guard lk(mu_);
    check_unused();
    // Whatever the outcome, the transaction is spent until on_error or reset.
    committed_ = true;
    check_readable();
    if (read_error_) {
      int code = read_error_;
      clear_state();
      throw Error(code);
    }
    size_t bytes = 0;
    std::vector<Mutation> mutations = writes_->mutations(&bytes);
    CommitRequest req;
    req.write_ranges = writes_->write_conflicts().list();
    if (mutations.empty() && req.write_ranges.empty()) {
      // Nothing to send: a read-only transaction commits at once.
      clear_state();
      return;
    }
    req.mutations = &mutations;
    // Counted as the cluster counts what it is sent: the mutations and the
    // merged conflict ranges.
    bytes += ranges_size(writes_->write_conflicts()) + ranges_size(view_->read_conflicts());
    if (bytes > kSizeLimit) {
      clear_state();
      throw Error(code::transaction_too_large);
    }
    req.bytes = bytes;
    req.read_version_at = Clock::now();
    if (rv_ >= 0) {
      // Its reads, snapshot reads too, make it as old as its read version.
      req.read_ranges = view_->read_conflicts().list();
      req.read_version = rv_;
      req.read_version_at = rv_at_;
    }
    req.deadline = deadline();
    drop_snapshot();
    eng_->commit(req);
    clear_state();
    if (req.error != 0) throw Error(req.error);
  }

  void on_error(const Error& e) override {
    std::lock_guard lk(mu_);
    check_readable();
    if (!e.retryable()) {
      // As with the client: a transaction handed a final error is cancelled.
      cancelled_ = true;
      drop_snapshot();
      throw e;
    }
    auto dl = deadline();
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
      check_unused();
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

  // A read that failed once it was under way fails the commit as well, as
  // the client's commit waits for every read it started.
  template <class F>
  auto reading(F&& f) -> decltype(f()) {
    try {
      return f();
    } catch (const Error& e) {
      if (!read_error_) read_error_ = e.code();
      throw;
    }
  }

  Clock::time_point deadline() const {
    return timeout_ms_ > 0 ? created_ + std::chrono::milliseconds(timeout_ms_) : Clock::time_point::max();
  }

  // A commit does not reset the transaction (API version 730).
  void check_unused() const {
    if (committed_) throw Error(code::used_during_commit);
  }

  // What fails a read, a commit or on_error once it has happened.
  void check_readable() {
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

  bool take_conflict() {
    bool conflict = !no_write_conflict_;
    no_write_conflict_ = false;
    return conflict;
  }

  // The read snapshot, taken at the first read that needs the store. Once
  // it is older than the window it answers only rows read before (`fresh`
  // false), as the client answers those from what it holds.
  Conn& snap(bool fresh) {
    auto now = Clock::now();
    if (!conn_) {
      if (rv_ >= 0) throw Error(code::transaction_too_old);  // dropped meanwhile
      if (eng_->inject(eng_->faults().too_old)) throw Error(code::transaction_too_old);
      conn_ = eng_->acquire_reader(std::min(deadline(), now + kLockCap));
      conn_->deadline = std::min(deadline(), now + kLockCap);
      // The snapshot starts with its first read, the version, which commits
      // advance together with their data.
      conn_->run(Sql::Begin);
      conn_->in_txn = true;
      rv_ = conn_->query_int(Sql::Version, 0);
      rv_at_ = now;
    } else if (fresh && now - rv_at_ > kWindow) {
      throw Error(code::transaction_too_old);
    } else if (eng_->inject(eng_->faults().too_old)) {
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
    fresh_state();
    no_write_conflict_ = false;
    read_error_ = 0;
  }

  void fresh_state() {
    writes_ = std::make_unique<PendingWrites>();
    view_ = std::make_unique<ReadView>(*writes_, [this](bool fresh) -> Conn& { return snap(fresh); });
  }

  RangeResult range(const KeySelector& begin, const KeySelector& end, const RangeOptions& opts) {
    // The client library's own checks of the arguments come first.
    int limit = opts.limit == 0 ? -1 : opts.limit;
    int target = opts.target_bytes == 0 ? -1 : opts.target_bytes;
    if (limit == -1 && target == -1 && opts.mode == StreamingMode::Exact) throw Error(kExactModeWithoutLimits);
    int mode_bytes = -1;
    const int mode = static_cast<int>(opts.mode);
    if (opts.mode == StreamingMode::Iterator) {
      if (opts.iteration <= 0) throw Error(code::client_invalid_operation);
      mode_bytes = kIterationBytes[std::min(opts.iteration, 10) - 1];
    } else if (opts.mode == StreamingMode::WantAll) {
      mode_bytes = kModeBytes[static_cast<int>(StreamingMode::Serial)];
    } else if (mode >= 0 && mode <= static_cast<int>(StreamingMode::Serial)) {
      mode_bytes = kModeBytes[mode];
    } else {
      throw Error(code::client_invalid_operation);
    }
    if (target == -1) target = mode_bytes;
    else if (mode_bytes != -1) target = std::min(target, mode_bytes);

    check_readable();
    if (begin.key > kMaxKey || end.key > kMaxKey) throw Error(kKeyOutsideLegalRange);
    if (limit < -1 || target < -1) throw Error(code::range_limits_invalid);
    RangeResult out = reading([&] { return view_->get_range(begin, end, {limit, target}, opts.snapshot, opts.reverse); });
    if (!out.kvs.empty() && eng_->inject(eng_->faults().short_reply)) {
      out.kvs.resize(1 + eng_->draw(out.kvs.size()));
      out.more = true;
    }
    return out;
  }

  std::shared_ptr<Engine> eng_;
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
  int64_t rv_ = -1;
  Clock::time_point rv_at_{};
  bool committed_ = false;
  bool no_write_conflict_ = false;
  int64_t timeout_ms_ = 0;
  Clock::time_point created_;
  bool cancelled_ = false;
  int read_error_ = 0;
  double backoff_ = kFirstBackoff;
  std::unique_ptr<PendingWrites> writes_;
  std::unique_ptr<ReadView> view_;
};

}  // namespace

std::unique_ptr<TransactionImpl> make_transaction(std::shared_ptr<Engine> engine) {
  return std::make_unique<EmbeddedTransaction>(std::move(engine));
}

}  // namespace tolvin::fdb::embedded
