#pragma once
// The database layer: FoundationDB's client model, over two backends (the real
// client library, loaded at run time, and the embedded engine on SQLite).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tolvin/core/error.hpp"

namespace tolvin::fdb {

inline constexpr int kApiVersion = 730;

// FoundationDB error codes the programs name.
namespace code {
inline constexpr int operation_failed = 1000;
inline constexpr int timed_out = 1004;
inline constexpr int transaction_too_old = 1007;
inline constexpr int future_version = 1009;
inline constexpr int not_committed = 1020;
inline constexpr int commit_unknown_result = 1021;
inline constexpr int transaction_cancelled = 1025;
inline constexpr int transaction_timed_out = 1031;
inline constexpr int accessed_unreadable = 1036;
inline constexpr int process_behind = 1037;
inline constexpr int database_locked = 1038;
inline constexpr int io_error = 1510;
inline constexpr int client_invalid_operation = 2000;
inline constexpr int key_outside_legal_range = 2004;
inline constexpr int inverted_range = 2005;
inline constexpr int invalid_option_value = 2006;
inline constexpr int invalid_option = 2007;
inline constexpr int range_limits_invalid = 2012;
inline constexpr int used_during_commit = 2017;
inline constexpr int invalid_mutation_type = 2018;
inline constexpr int transaction_too_large = 2101;
inline constexpr int key_too_large = 2102;
inline constexpr int value_too_large = 2103;
inline constexpr int connection_string_invalid = 2104;
inline constexpr int api_version_not_supported = 2203;
inline constexpr int unknown_error = 4000;
inline constexpr int internal_error = 4100;
}  // namespace code

// The client's standard message for an error code ("Unknown error" when unknown).
const char* error_message(int code);

// A database error: FoundationDB's numeric code and its standard message.
class Error : public tolvin::Error {
 public:
  explicit Error(int code);
  Error(int code, std::string message);
  int code() const noexcept { return code_; }
  // The client's retry predicate: on_error retries these.
  bool retryable() const noexcept;
  // 1021 and the other codes after which the commit may have landed.
  bool maybe_committed() const noexcept;
  // FdbError { code: N, message: "..." }
  std::string debug() const override;

 private:
  int code_;
};

// Opening and client-library problems that carry no FoundationDB code
// (no client library, an unusable cluster file). Plain text errors.
class OpenError : public tolvin::Error {
 public:
  using tolvin::Error::Error;
};

struct KeySelector {
  std::string key;
  bool or_equal = false;
  int offset = 1;

  static KeySelector first_greater_or_equal(std::string_view k) { return {std::string(k), false, 1}; }
  static KeySelector first_greater_than(std::string_view k) { return {std::string(k), true, 1}; }
  static KeySelector last_less_or_equal(std::string_view k) { return {std::string(k), true, 0}; }
  static KeySelector last_less_than(std::string_view k) { return {std::string(k), false, 0}; }
};

struct KeyValue {
  std::string key;
  std::string value;
  bool operator==(const KeyValue&) const = default;
};

struct RangeResult {
  std::vector<KeyValue> kvs;
  bool more = false;  // rows remain in the range beyond this reply
};

enum class StreamingMode : int {
  WantAll = -2,
  Iterator = -1,
  Exact = 0,
  Small = 1,
  Medium = 2,
  Large = 3,
  Serial = 4,
};

enum class MutationType : int {
  Add = 2,
  BitAnd = 6,
  BitOr = 7,
  BitXor = 8,
  AppendIfFits = 9,
  Max = 12,
  Min = 13,
  // The key (or value) holds 10 placeholder bytes at the little-endian
  // 32-bit offset in its last 4 bytes; the commit puts its versionstamp there
  // (8-byte big-endian commit version, 2-byte order in the batch) and drops
  // the offset.
  SetVersionstampedKey = 14,
  SetVersionstampedValue = 15,
  ByteMin = 16,
  ByteMax = 17,
  CompareAndClear = 20,
};

enum class ConflictRangeType : int { Read = 0, Write = 1 };

enum class TransactionOption : int {
  NextWriteNoWriteConflictRange = 30,
  Timeout = 500,  // milliseconds since creation or reset, 8-byte little-endian; 0 = none
};

struct RangeOptions {
  int limit = 0;         // rows; 0 = no row limit
  int target_bytes = 0;  // 0 = no byte target
  StreamingMode mode = StreamingMode::Iterator;
  int iteration = 1;  // 1-based; grows the reply in iterator mode
  bool snapshot = false;
  bool reverse = false;
};

namespace detail {
template <class T>
class FutureImpl {
 public:
  virtual ~FutureImpl() = default;
  virtual T get() = 0;  // blocks; throws fdb::Error
  virtual bool ready() = 0;
};

template <class T>
class ReadyFuture final : public FutureImpl<T> {
 public:
  explicit ReadyFuture(T v) : value_(std::move(v)) {}
  explicit ReadyFuture(std::exception_ptr e) : error_(std::move(e)) {}
  T get() override {
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }
  bool ready() override { return true; }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};
}  // namespace detail

// The result of a read that may still be in flight. get() blocks and may be
// called once.
template <class T>
class Future {
 public:
  Future() = default;
  explicit Future(std::unique_ptr<detail::FutureImpl<T>> impl) : impl_(std::move(impl)) {}
  static Future ready(T v) { return Future(std::make_unique<detail::ReadyFuture<T>>(std::move(v))); }
  static Future failed(std::exception_ptr e) {
    return Future(std::make_unique<detail::ReadyFuture<T>>(std::move(e)));
  }
  T get() { return impl_->get(); }
  bool is_ready() { return impl_->ready(); }
  bool valid() const { return impl_ != nullptr; }

 private:
  std::unique_ptr<detail::FutureImpl<T>> impl_;
};

// What a backend implements; programs use Transaction and Database.
class TransactionImpl {
 public:
  virtual ~TransactionImpl() = default;
  virtual Future<std::optional<std::string>> get(std::string_view key, bool snapshot) = 0;
  virtual Future<std::string> get_key(const KeySelector& sel, bool snapshot) = 0;
  virtual Future<RangeResult> get_range(const KeySelector& begin, const KeySelector& end,
                                        const RangeOptions& opts) = 0;
  virtual Future<std::vector<std::string>> get_range_split_points(std::string_view begin,
                                                                  std::string_view end,
                                                                  int64_t chunk_size) = 0;
  virtual void set(std::string_view key, std::string_view value) = 0;
  virtual void clear(std::string_view key) = 0;
  virtual void clear_range(std::string_view begin, std::string_view end) = 0;
  virtual void atomic_op(std::string_view key, std::string_view param, MutationType type) = 0;
  virtual void add_conflict_range(std::string_view begin, std::string_view end, ConflictRangeType type) = 0;
  virtual void set_option(TransactionOption opt, std::optional<int64_t> value) = 0;
  virtual void commit() = 0;                // blocks; throws fdb::Error
  virtual void on_error(const Error& e) = 0;  // backs off and resets, or rethrows e
  virtual void reset() = 0;
  virtual void cancel() = 0;
};

class Transaction {
 public:
  explicit Transaction(std::unique_ptr<TransactionImpl> impl) : impl_(std::move(impl)) {}
  Transaction(Transaction&&) noexcept = default;
  Transaction& operator=(Transaction&&) noexcept = default;

  Future<std::optional<std::string>> get(std::string_view key, bool snapshot = false) {
    return impl_->get(key, snapshot);
  }
  Future<std::string> get_key(const KeySelector& sel, bool snapshot = false) {
    return impl_->get_key(sel, snapshot);
  }
  Future<RangeResult> get_range(const KeySelector& begin, const KeySelector& end,
                                const RangeOptions& opts = {}) {
    return impl_->get_range(begin, end, opts);
  }
  // [begin, end) by plain keys.
  Future<RangeResult> get_range(std::string_view begin, std::string_view end,
                                const RangeOptions& opts = {}) {
    return impl_->get_range(KeySelector::first_greater_or_equal(begin),
                            KeySelector::first_greater_or_equal(end), opts);
  }
  Future<std::vector<std::string>> get_range_split_points(std::string_view begin, std::string_view end,
                                                          int64_t chunk_size) {
    return impl_->get_range_split_points(begin, end, chunk_size);
  }
  void set(std::string_view key, std::string_view value) { impl_->set(key, value); }
  void clear(std::string_view key) { impl_->clear(key); }
  void clear_range(std::string_view begin, std::string_view end) { impl_->clear_range(begin, end); }
  void atomic_op(std::string_view key, std::string_view param, MutationType type) {
    impl_->atomic_op(key, param, type);
  }
  // [begin, end) as if read (or written) by this transaction.
  void add_read_conflict_range(std::string_view begin, std::string_view end) {
    impl_->add_conflict_range(begin, end, ConflictRangeType::Read);
  }
  void add_write_conflict_range(std::string_view begin, std::string_view end) {
    impl_->add_conflict_range(begin, end, ConflictRangeType::Write);
  }
  // Atomic add of a signed 64-bit delta as an 8-byte little-endian operand.
  void atomic_add(std::string_view key, int64_t delta);
  void set_option(TransactionOption opt, std::optional<int64_t> value = std::nullopt) {
    impl_->set_option(opt, value);
  }
  void set_timeout_ms(int64_t ms) { impl_->set_option(TransactionOption::Timeout, ms); }
  void commit() { impl_->commit(); }
  void on_error(const Error& e) { impl_->on_error(e); }
  void reset() { impl_->reset(); }
  void cancel() { impl_->cancel(); }

 private:
  std::unique_ptr<TransactionImpl> impl_;
};

class DatabaseImpl {
 public:
  virtual ~DatabaseImpl() = default;
  virtual std::unique_ptr<TransactionImpl> create_transaction() = 0;
  virtual std::string describe() const = 0;  // "embedded:<dir>" or the cluster file path
};

enum class Backend { FoundationDB, Embedded };

// A shared handle on one cell's database; cheap to copy, safe to share.
class Database {
 public:
  // Opens the cell of the client's default cluster file (FDB_CLUSTER_FILE,
  // ./fdb.cluster, then /etc/foundationdb/fdb.cluster). With no cluster file
  // found and no client library installed, the embedded cell at
  // $TOLVIN_DATA_DIR/cell is opened (default ~/.local/share/tolvin/cell). An
  // empty FDB_CLUSTER_FILE or TOLVIN_DATA_DIR stops the program (status 2).
  static Database open();
  // Opens the cell named by a cluster file. A cluster file whose content is
  // "embedded:<dir>" opens the embedded engine there (relative to the file's
  // folder). An empty path is an OpenError, never the default cell.
  static Database open(const std::string& cluster_file);
  // Opens the embedded engine in a directory (created when missing).
  static Database open_embedded(const std::string& dir);

  explicit Database(std::shared_ptr<DatabaseImpl> impl, Backend backend)
      : impl_(std::move(impl)), backend_(backend) {}
  Transaction create_transaction() { return Transaction(impl_->create_transaction()); }
  Backend backend() const { return backend_; }
  std::string describe() const { return impl_->describe(); }

 private:
  std::shared_ptr<DatabaseImpl> impl_;
  Backend backend_;
};

// The cell a cluster file names, so that two files can be told apart by the
// cell rather than by their paths: the canonical directory of an "embedded:"
// file (symbolic links and relative paths resolved), or the coordinators of a
// FoundationDB cluster file with their host names resolved to addresses.
struct ClusterIdentity {
  std::string embedded_dir;               // empty for a FoundationDB cluster
  std::vector<std::string> coordinators;  // sorted "address:port"
  // One cell: the same directory, or any coordinator in common.
  bool same_cell(const ClusterIdentity& other) const;
};
// Reads the file; OpenError when it cannot be read or names nothing.
ClusterIdentity cluster_identity(const std::string& cluster_file);

// Reads the settings Database::open() takes the default cell from, and stops
// the program on one it cannot use, without opening anything: for a program
// that reads its input before it opens the cell.
void check_default_cell_settings();

// The guard of the client network: when the FoundationDB client library is
// installed, selects API version 730, sets the network up and runs it on its
// own thread; the destructor stops it and joins the thread. Without the
// library it does nothing, and only embedded cells can be opened. At most one
// per process.
class Network {
 public:
  Network();
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;
  // True when the FoundationDB client library was loaded.
  static bool client_available();

 private:
  bool started_ = false;
};

// The client's retry loop: run the body, commit, and on a retryable error
// back off, reset and run again. No retry limit and no timeout unless the body
// sets one. Errors other than fdb::Error escape at once.
template <class F>
auto run(Database& db, F&& body) -> std::invoke_result_t<F&, Transaction&> {
  using R = std::invoke_result_t<F&, Transaction&>;
  Transaction tx = db.create_transaction();
  for (;;) {
    try {
      if constexpr (std::is_void_v<R>) {
        body(tx);
        tx.commit();
        return;
      } else {
        R result = body(tx);
        tx.commit();
        return result;
      }
    } catch (const Error& e) {
      tx.on_error(e);  // rethrows when not retryable
    }
  }
}

// Read-only variant: the body's reads are done, nothing is committed.
template <class F>
auto read(Database& db, F&& body) -> std::invoke_result_t<F&, Transaction&> {
  Transaction tx = db.create_transaction();
  for (;;) {
    try {
      return body(tx);
    } catch (const Error& e) {
      tx.on_error(e);
    }
  }
}

// What the embedded engines of this process have done so far, for tests and
// benchmarks: transactions applied, the SQLite transactions that applied
// them, fdatasync calls on the log and checkpoints.
struct EmbeddedCounts {
  uint64_t commits = 0;
  uint64_t batches = 0;
  uint64_t syncs = 0;
  uint64_t checkpoints = 0;
};
EmbeddedCounts embedded_counts();

// Little-endian helpers for counters kept by atomic add.
std::string le64(int64_t v);
int64_t from_le64(std::string_view bytes);  // shorter values are zero-extended

}  // namespace tolvin::fdb
