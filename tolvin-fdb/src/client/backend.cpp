// The FoundationDB backend: each operation of the transaction API mapped onto
// the C API. Futures wrap in-flight FDBFuture objects, each destroyed once.
#include "client/backend.hpp"

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/capi.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::client {
namespace {

// Every error code the C API hands back leaves this file as an fdb::Error with the client's own
// message, so retry loops that catch Error see the numeric code unchanged.
[[noreturn]] void fail(const Api& api, fdb_error_t err) { throw Error(err, api.get_error(err)); }

const uint8_t* bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The C API takes int lengths; anything longer is over the client's limits anyway.
int length(std::string_view s, int code_if_too_long) {
  // Without this test a size over INT_MAX would change in the cast and could reach the library as
  // a negative length. The caller picks the code, so an overlong key and an overlong value fail
  // differently.
  if (s.size() > static_cast<size_t>(INT_MAX)) throw Error(code_if_too_long);
  return static_cast<int>(s.size());
}
int key_length(std::string_view k) { return length(k, code::key_too_large); }

std::string text(const uint8_t* p, int n) {
  // The pointer is not read when n is zero or less, so a null pointer with length 0 gives an empty
  // string. The bytes are copied because the library's memory goes away with its future.
  return n > 0 ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

// The client's limits for keys outside the system keyspace and for values.
constexpr size_t kKeyLimit = 10'000;
constexpr size_t kValueLimit = 100'000;
// string_view compares bytes as unsigned, so each key that starts with 0xff sorts at or after this
// one and ordinary keys sort before it. As an exclusive range end it is still legal.
const std::string_view kSystemKeys("\xff", 1);

// The client reports an unknown mutation type only at the next read or commit.
bool known_mutation(MutationType t) {
  // There is no default case, so a compiler can warn when an enumerator is added and not listed. A
  // number cast to the enum that matches none of these falls through to false.
  switch (t) {
    case MutationType::Add:
    case MutationType::BitAnd:
    case MutationType::BitOr:
    case MutationType::BitXor:
    case MutationType::AppendIfFits:
    case MutationType::Max:
    case MutationType::Min:
    case MutationType::SetVersionstampedKey:
    case MutationType::SetVersionstampedValue:
    case MutationType::ByteMin:
    case MutationType::ByteMax:
    case MutationType::CompareAndClear:
      return true;
  }
  return false;
}

// Owns one FDBFuture* and destroys it exactly once.
class FutureHandle {
 public:
  FutureHandle(const Api& api, FDBFuture* f) : api_(&api), f_(f) {
    // Throwing from the constructor means the destructor does not run, which is right here: there
    // is no future to destroy.
    if (f_ == nullptr) throw Error(code::internal_error);
  }
  FutureHandle(const FutureHandle&) = delete;
  FutureHandle& operator=(const FutureHandle&) = delete;
  ~FutureHandle() { release(); }

  // Blocks until ready and throws the future's error.
  void wait() {
    // Two separate failures are possible: the wait itself, and the operation the future stands
    // for. Only after both tests may a value be extracted.
    if (fdb_error_t err = api_->future_block_until_ready(f_)) fail(*api_, err);
    if (fdb_error_t err = api_->future_get_error(f_)) fail(*api_, err);
  }
  // A released handle counts as ready, which keeps a null pointer away from the library.
  bool ready() const { return f_ == nullptr || api_->future_is_ready(f_) != 0; }
  FDBFuture* get() const { return f_; }
  const Api& api() const { return *api_; }
  bool consumed() const { return f_ == nullptr; }
  // Clearing the pointer makes a second call do nothing, so an early release and the destructor
  // can both run.
  void release() {
    if (f_ != nullptr) api_->future_destroy(f_);
    f_ = nullptr;
  }

 private:
  const Api* api_;
  FDBFuture* f_;
};

// Joins a handle with the function that copies its result out. The wait and the extraction both
// happen in get(), on the caller's thread; until then the operation may still be in flight.
template <class T>
class ClientFuture final : public detail::FutureImpl<T> {
 public:
  using Extract = T (*)(const Api&, FDBFuture*);
  ClientFuture(const Api& api, FDBFuture* f, Extract extract) : handle_(api, f), extract_(extract) {}

  T get() override {
    // A std::logic_error is not an fdb::Error, so the retry loops let it escape instead of running
    // the body again.
    if (handle_.consumed()) throw std::logic_error("tolvin::fdb::Future::get called twice");
    // The guard frees the future however get() ends. On success the return value is built before
    // the guard's destructor runs, so the extractor can still read memory the future owns. After a
    // failure the future is consumed too, and a second get() is a logic error.
    struct Release {
      FutureHandle& h;
      ~Release() { h.release(); }
    } release{handle_};
    handle_.wait();
    return extract_(handle_.api(), handle_.get());
  }
  bool ready() override { return handle_.ready(); }

 private:
  FutureHandle handle_;
  Extract extract_;
};

template <class T>
Future<T> wrap(const Api& api, FDBFuture* f, typename ClientFuture<T>::Extract extract) {
  return Future<T>(std::make_unique<ClientFuture<T>>(api, f, extract));
}

std::optional<std::string> extract_value(const Api& api, FDBFuture* f) {
  fdb_bool_t present = 0;
  const uint8_t* value = nullptr;
  int n = 0;
  if (fdb_error_t err = api.future_get_value(f, &present, &value, &n)) fail(api, err);
  // A missing key gives nullopt, while a key that holds an empty value gives an empty string;
  // callers can tell the two apart.
  if (!present) return std::nullopt;
  return text(value, n);
}

std::string extract_key(const Api& api, FDBFuture* f) {
  const uint8_t* key = nullptr;
  int n = 0;
  if (fdb_error_t err = api.future_get_key(f, &key, &n)) fail(api, err);
  return text(key, n);
}

// Entry i of an array the library hands out. Its arenas do not align what
// they hold, so an entry is copied out byte-wise rather than read in place.
template <class T>
T entry(const T* array, int i) {
  T out;
  std::memcpy(&out, reinterpret_cast<const unsigned char*>(array) + sizeof(T) * static_cast<size_t>(i), sizeof(T));
  return out;
}

RangeResult extract_range(const Api& api, FDBFuture* f) {
  const FDBKeyValue* kvs = nullptr;
  int count = 0;
  fdb_bool_t more = 0;
  if (fdb_error_t err = api.future_get_keyvalue_array(f, &kvs, &count, &more)) fail(api, err);
  RangeResult out;
  // A negative count cast to size_t would ask for an enormous reservation, so it is taken as zero,
  // as the loop below does.
  out.kvs.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    const FDBKeyValue kv = entry(kvs, i);
    out.kvs.push_back({text(kv.key, kv.key_length), text(kv.value, kv.value_length)});
  }
  out.more = more != 0;
  return out;
}

std::vector<std::string> extract_keys(const Api& api, FDBFuture* f) {
  const FDBKey* keys = nullptr;
  int count = 0;
  if (fdb_error_t err = api.future_get_key_array(f, &keys, &count)) fail(api, err);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (int i = 0; i < count; ++i) {
    const FDBKey k = entry(keys, i);
    out.push_back(text(k.key, k.key_length));
  }
  return out;
}

// Waits for a future that carries no value and throws its error.
void wait_void(const Api& api, FDBFuture* f) {
  // The handle destroys the future even when wait() throws.
  FutureHandle h(api, f);
  h.wait();
}

class ClientDatabase;

// One client transaction, which this object owns. Reads return futures and report use after a
// commit through them, while writes and commit throw at the call. Both look at committed_, which
// only a successful on_error or a reset clears.
class ClientTransaction final : public TransactionImpl {
 public:
  ClientTransaction(std::shared_ptr<const ClientDatabase> db, const Api& api, FDBTransaction* tr)
      : db_(std::move(db)), api_(api), tr_(tr) {}
  // The body runs before the members are destroyed, so the transaction is gone before db_ drops
  // what may be the last reference to the database.
  ~ClientTransaction() override { api_.transaction_destroy(tr_); }
  ClientTransaction(const ClientTransaction&) = delete;
  ClientTransaction& operator=(const ClientTransaction&) = delete;

  Future<std::optional<std::string>> get(std::string_view key, bool snapshot) override {
    // The error sits in the returned future and surfaces at get(), where a caller already expects
    // a read to fail.
    if (committed_) return used<std::optional<std::string>>();
    return wrap<std::optional<std::string>>(
        api_, api_.transaction_get(tr_, bytes(key), key_length(key), snapshot), extract_value);
  }

  Future<std::string> get_key(const KeySelector& sel, bool snapshot) override {
    if (committed_) return used<std::string>();
    return wrap<std::string>(api_,
                             api_.transaction_get_key(tr_, bytes(sel.key), key_length(sel.key),
                                                      sel.or_equal, sel.offset, snapshot),
                             extract_key);
  }

  Future<RangeResult> get_range(const KeySelector& begin, const KeySelector& end,
                                const RangeOptions& o) override {
    if (committed_) return used<RangeResult>();
    // The streaming mode is passed by its number, so the values of StreamingMode must stay those
    // of the C API.
    FDBFuture* f = api_.transaction_get_range(
        tr_, bytes(begin.key), key_length(begin.key), begin.or_equal, begin.offset, bytes(end.key),
        key_length(end.key), end.or_equal, end.offset, o.limit, o.target_bytes,
        static_cast<int>(o.mode), o.iteration, o.snapshot, o.reverse);
    return wrap<RangeResult>(api_, f, extract_range);
  }

  Future<std::vector<std::string>> get_range_split_points(std::string_view begin,
                                                          std::string_view end,
                                                          int64_t chunk_size) override {
    if (committed_) return used<std::vector<std::string>>();
    FDBFuture* f = api_.transaction_get_range_split_points(
        tr_, bytes(begin), key_length(begin), bytes(end), key_length(end), chunk_size);
    return wrap<std::vector<std::string>>(api_, f, extract_keys);
  }

  void set(std::string_view key, std::string_view value) override {
    // This must come first: the C call for a set returns nothing that could report a bad key or
    // value.
    check_write(key, value);
    api_.transaction_set(tr_, bytes(key), key_length(key), bytes(value),
                         length(value, code::value_too_large));
  }

  void clear(std::string_view key) override {
    check_unused();
    // Only the legal range is checked here; unlike set, a clear does not compare the key with
    // kKeyLimit.
    if (key >= kSystemKeys) fail(api_, code::key_outside_legal_range);
    api_.transaction_clear(tr_, bytes(key), key_length(key));
  }

  void clear_range(std::string_view begin, std::string_view end) override {
    check_unused();
    // Equal bounds pass as an empty range. With begin no greater than end, the check of end on the
    // next line covers begin as well.
    if (begin > end) fail(api_, code::inverted_range);
    if (end > kSystemKeys) fail(api_, code::key_outside_legal_range);
    api_.transaction_clear_range(tr_, bytes(begin), key_length(begin), bytes(end), key_length(end));
  }

  void atomic_op(std::string_view key, std::string_view param, MutationType type) override {
    // The operand is held to the same size limit as a value. For versionstamped operations the 4
    // offset bytes count towards the limits, since they are still attached.
    check_write(key, param);
    if (!known_mutation(type)) fail(api_, code::invalid_mutation_type);
    if (type == MutationType::SetVersionstampedKey) check_versionstamp(key);
    if (type == MutationType::SetVersionstampedValue) check_versionstamp(param);
    api_.transaction_atomic_op(tr_, bytes(key), key_length(key), bytes(param),
                               length(param, code::value_too_large), static_cast<int>(type));
  }

  void add_conflict_range(std::string_view begin, std::string_view end, ConflictRangeType type) override {
    check_unused();
    if (begin > end) fail(api_, code::inverted_range);
    if (end > kSystemKeys) fail(api_, code::key_outside_legal_range);
    if (fdb_error_t err = api_.transaction_add_conflict_range(tr_, bytes(begin), key_length(begin), bytes(end),
                                                              key_length(end), static_cast<int>(type)))
      fail(api_, err);
  }

  void set_option(TransactionOption opt, std::optional<int64_t> value) override {
    // A value the option cannot take is reported by the client only at the
    // next read or commit; here it fails the call.
    if (opt == TransactionOption::Timeout && (!value || *value < 0 || *value > INT_MAX))
      fail(api_, code::invalid_option_value);
    // This option is a bare flag, so giving it any value is an error.
    if (opt == TransactionOption::NextWriteNoWriteConflictRange && value) fail(api_, code::invalid_option_value);
    fdb_error_t err;
    if (value) {
      // Int options travel as 8 bytes, little-endian.
      std::string le = le64(*value);
      err = api_.transaction_set_option(tr_, static_cast<int>(opt), bytes(le), 8);
    } else {
      // A null pointer with length 0 tells the client that the option has no parameter.
      err = api_.transaction_set_option(tr_, static_cast<int>(opt), nullptr, 0);
    }
    if (err) fail(api_, err);
  }

  void commit() override {
    check_unused();
    // Set before the commit is sent, so a commit that fails also leaves the transaction used. The
    // retry loops then call on_error, which makes it usable again.
    committed_ = true;
    wait_void(api_, api_.transaction_commit(tr_));
  }

  void on_error(const Error& e) override {
    // Waits by hand instead of through wait(), because the resulting code has to be compared with
    // the one passed in.
    FutureHandle h(api_, api_.transaction_on_error(tr_, e.code()));
    if (fdb_error_t err = api_.future_block_until_ready(h.get())) fail(api_, err);
    fdb_error_t err = api_.future_get_error(h.get());
    if (err == 0) {  // backed off and reset: run the body again
      committed_ = false;
      return;
    }
    // The same code back means the client will not retry it. Throwing e itself keeps the message
    // the caller's error carried.
    if (err == e.code()) throw e;
    // Another code means that on_error itself ended in a different error. run_batch therefore asks
    // this final error, as well as the first, whether the commit may have landed.
    fail(api_, err);
  }

  void reset() override {
    api_.transaction_reset(tr_);
    committed_ = false;
  }

  void cancel() override { api_.transaction_cancel(tr_); }

 private:
  // The client reports a bad write at the next call that returns a future;
  // checked here, it fails at the write itself, as with the embedded engine.
  void check_write(std::string_view key, std::string_view value) {
    check_unused();
    if (key >= kSystemKeys) fail(api_, code::key_outside_legal_range);
    if (key.size() > kKeyLimit) fail(api_, code::key_too_large);
    if (value.size() > kValueLimit) fail(api_, code::value_too_large);
  }

  // The 10 bytes of a versionstamp must fit before the 4-byte offset.
  void check_versionstamp(std::string_view with_offset) {
    // Also keeps the subtractions of 4 below from wrapping around on a shorter string.
    if (with_offset.size() < 4) fail(api_, code::client_invalid_operation);
    uint32_t pos = 0;
    for (int i = 0; i < 4; ++i)
      pos |= static_cast<uint32_t>(static_cast<unsigned char>(with_offset[with_offset.size() - 4 + i])) << (8 * i);
    // A 20-byte key has 16 bytes before its offset: offset 6 passes, since 6 + 10 = 16, and offset
    // 7 fails with 17. The sign test matters for the sum: 0xfffffffe + 10 would wrap to 8 in 32
    // bits and seem to fit.
    if (static_cast<int32_t>(pos) < 0 || pos + 10 > with_offset.size() - 4) fail(api_, code::client_invalid_operation);
  }

  // A commit does not reset the transaction (API version 730): until on_error
  // or reset every further use fails with used_during_commit.
  void check_unused() {
    if (committed_) fail(api_, code::used_during_commit);
  }
  template <class T>
  Future<T> used() {
    return Future<T>::failed(std::make_exception_ptr(Error(code::used_during_commit, api_.get_error(code::used_during_commit))));
  }

  // True from the start of a commit until on_error succeeds or reset is called.
  bool committed_ = false;
  std::shared_ptr<const ClientDatabase> db_;  // keeps the database handle alive
  const Api& api_;
  FDBTransaction* tr_;
};

// Owns the database handle. Each transaction holds a shared reference to this object, so the
// handle outlives the Database it came from while a transaction is still in use.
class ClientDatabase final : public DatabaseImpl,
                             public std::enable_shared_from_this<ClientDatabase> {
 public:
  ClientDatabase(const Api& api, FDBDatabase* db, std::string name)
      : api_(api), db_(db), name_(std::move(name)) {}
  ~ClientDatabase() override { api_.database_destroy(db_); }
  ClientDatabase(const ClientDatabase&) = delete;
  ClientDatabase& operator=(const ClientDatabase&) = delete;

  std::unique_ptr<TransactionImpl> create_transaction() override {
    FDBTransaction* tr = nullptr;
    if (fdb_error_t err = api_.database_create_transaction(db_, &tr)) fail(api_, err);
    // shared_from_this needs an object already held by a shared_ptr, which is how open_database
    // makes it.
    return std::make_unique<ClientTransaction>(shared_from_this(), api_, tr);
  }

  std::string describe() const override { return name_; }

 private:
  const Api& api_;
  FDBDatabase* db_;
  std::string name_;
};

}  // namespace

// A null cluster_file stands for the client's default one. The library and the network are checked
// before the client is asked for a database, so those problems come out as plain text errors
// without a FoundationDB code.
std::shared_ptr<DatabaseImpl> open_database(const std::string* cluster_file) {
  const std::string named = cluster_file ? "the cluster file " + *cluster_file
                                         : std::string("the default cluster file");
  // Only an absent library is answered here, with a message that names the cluster file;
  // require_api deals with the library in its other states.
  if (library().state == Library::State::Absent)
    throw OpenError("The FoundationDB client library (libfdb_c.so) is not installed, and " + named +
                    " names a FoundationDB cluster");
  const Api& api = require_api();
  if (!network_running())
    throw OpenError("The FoundationDB client network is not running: start a tolvin::fdb::Network "
                    "guard before opening " + named);
  FDBDatabase* db = nullptr;
  if (fdb_error_t err = api.create_database(cluster_file ? cluster_file->c_str() : nullptr, &db))
    fail(api, err);
  return std::make_shared<ClientDatabase>(api, db, cluster_file ? *cluster_file : "default cluster file");
}

}  // namespace tolvin::fdb::client
