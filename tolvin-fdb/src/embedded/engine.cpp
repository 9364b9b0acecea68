#include "embedded/engine.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "embedded/stats.hpp"
#include "tolvin/core/log.hpp"

namespace tolvin::fdb::embedded {

Stats& stats() {
  static Stats s;
  return s;
}

}  // namespace tolvin::fdb::embedded

namespace tolvin::fdb {

EmbeddedCounts embedded_counts() {
  const auto& s = embedded::stats();
  return {s.commits.load(), s.batches.load(), s.syncs.load(), s.checkpoints.load()};
}

}  // namespace tolvin::fdb

namespace tolvin::fdb::embedded {

namespace {

constexpr size_t kBatchMax = 128;
constexpr size_t kBatchBytes = 16u << 20;
// SQLite transactions the commit lock's holder runs before letting go: its
// own batch, then those others left meanwhile.
constexpr int kHolderRounds = 4;
constexpr size_t kIdleReaders = 32;
// 1: the data alone, with the commit records in commits.sqlite beside it.
// 2: the commit records and the version in cell.sqlite, with the data.
// 3: values longer than kInlineMax in a table of their own (large).
constexpr int kFormat = 3;
// Longer values are kept out of kv's B-tree: a row there is also a divider in
// its interior pages, so long rows make the tree deep and every descent copy
// them out of their overflow pages.
constexpr size_t kInlineMax = 256;
// A log that was reset is cut back to this size.
constexpr const char* kLogSizeLimit = "PRAGMA journal_size_limit=67108864";
// How long a checkpoint may wait for the write lock and for readers to move
// on, so that the next commit starts the log from its beginning again.
constexpr auto kRestartWait = std::chrono::milliseconds(200);
// Opening a cell another process is setting up: how long between tries, and
// how long the file may stay out of WAL mode before that is taken as final.
constexpr auto kSetupPause = std::chrono::milliseconds(2);
constexpr auto kWalWait = std::chrono::seconds(5);

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double uniform01() {
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   std::hash<std::thread::id>{}(std::this_thread::get_id()));
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

void configure(Conn& c) {
  c.exec("PRAGMA synchronous=FULL");
  c.exec("PRAGMA cache_size=-16384");
}

// Readers map the database file (SQLite caps the mapping at 2 GB): pages
// come from the page cache without a system call each, and the cache that
// every other connection's commit resets costs nothing to refill. The writer
// and the checkpointer write through pwrite as before.
constexpr const char* kReaderMmap = "PRAGMA mmap_size=2147418112";

// SQLite's allocation statistics take one process-wide mutex on every
// allocation, which the engine's threads would contend on. Only possible
// before SQLite is first used in the process; harmless when too late.
void quiet_sqlite_statistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

std::string query_text(Conn& c, const char* sql) {
  std::string out;
  int rc = sqlite3_exec(
      c.db(), sql,
      [](void* p, int, char** vals, char**) {
        if (vals[0]) *static_cast<std::string*>(p) = vals[0];
        return 0;
      },
      &out, nullptr);
  if (rc != SQLITE_OK) c.fail(rc, sql);
  return out;
}

constexpr const char* kRecordTables =
    "CREATE TABLE IF NOT EXISTS commits(version INTEGER PRIMARY KEY, wall_ms INTEGER NOT NULL,"
    " ranges BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(id INTEGER PRIMARY KEY, version INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO meta(id, version) VALUES(0, 0)";

// A kv row that is cleared, or set to another value, takes its large value
// with it in the same transaction, whichever process writes it.
constexpr const char* kLargeValues =
    "CREATE TABLE IF NOT EXISTS large(id INTEGER PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TRIGGER IF NOT EXISTS large_cleared AFTER DELETE ON kv WHEN old.large IS NOT NULL"
    " BEGIN DELETE FROM large WHERE id = old.large; END;"
    "CREATE TRIGGER IF NOT EXISTS large_replaced AFTER UPDATE OF large ON kv"
    " WHEN old.large IS NOT NULL AND old.large IS NOT new.large"
    " BEGIN DELETE FROM large WHERE id = old.large; END";

enum class Prepared { Ready, NotWal, NeedsUpgrade };

// Creates the schema when missing and brings a cell of an older format up to
// date in place: commit records of the first format only served transactions
// alive then; rows of the second keep their values inline, read as they are.
// Refuses a newer format. NotWal when the file stayed out of WAL mode: SQLite
// leaves the mode as it was, without an error, while another process holds
// the new file open. NeedsUpgrade, with nothing changed, for a cell of an
// older format when `may_upgrade` is false.
Prepared prepare_file(Conn& c, bool may_upgrade, const std::function<void(const std::string&)>& fail) {
  if (query_text(c, "PRAGMA journal_mode=WAL") != "wal") return Prepared::NotWal;
  c.exec("BEGIN IMMEDIATE");
  c.in_txn = true;
  int format = std::atoi(query_text(c, "PRAGMA user_version").c_str());
  if (format > kFormat) fail("unsupported format " + std::to_string(format));
  if (format > 0 && format < kFormat && !may_upgrade) {
    c.exec("ROLLBACK");
    c.in_txn = false;
    return Prepared::NeedsUpgrade;
  }
  if (format == 0)
    c.exec("CREATE TABLE IF NOT EXISTS kv(key BLOB PRIMARY KEY, value BLOB NOT NULL, large INTEGER) WITHOUT ROWID");
  else if (format < 3)
    c.exec("ALTER TABLE kv ADD COLUMN large INTEGER");
  if (format < 2) c.exec(kRecordTables);
  if (format < 3) {
    c.exec(kLargeValues);
    c.exec("PRAGMA user_version=3");
  }
  c.exec("COMMIT");
  c.in_txn = false;
  return Prepared::Ready;
}

// Brings a cell of an older format up to date, for an engine that is the
// only one with it open: engines opening it together would each find the
// others there, and none could. It waits for no lock (the open must not
// outlast a program's timeout): whatever stops it is left for ensure_ready,
// which tries again within the caller's time and says why it cannot.
void upgrade_alone(const std::string& path) noexcept {
  try {
    if (!std::filesystem::exists(path)) return;
    Conn c(path);
    c.deadline = Clock::now();
    const int format = std::atoi(query_text(c, "PRAGMA user_version").c_str());
    if (format > 0 && format < kFormat)
      prepare_file(c, true, [](const std::string& why) { throw std::runtime_error(why); });
  } catch (...) {
  }
}

// A batch handed to another process's engine: each live request's read
// version and its time, deadline, size, conflict ranges and mutations.
void put_i64(std::string& out, int64_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

void put_bytes(std::string& out, std::string_view b) {
  put_i64(out, static_cast<int64_t>(b.size()));
  out += b;
}

[[noreturn]] void corrupt_batch() {
  throw Error(code::internal_error, "embedded engine: a corrupt batch from another process");
}

int64_t get_i64(std::string_view& in) {
  int64_t v;
  if (in.size() < sizeof v) corrupt_batch();
  std::memcpy(&v, in.data(), sizeof v);
  in.remove_prefix(sizeof v);
  return v;
}

std::string_view get_bytes(std::string_view& in) {
  int64_t n = get_i64(in);
  if (n < 0 || static_cast<uint64_t>(n) > in.size()) corrupt_batch();
  std::string_view b = in.substr(0, static_cast<size_t>(n));
  in.remove_prefix(static_cast<size_t>(n));
  return b;
}

std::string encode_batch(const std::vector<CommitRequest*>& requests) {
  std::string out;
  for (const auto* r : requests) {
    put_i64(out, r->read_version);
    put_i64(out, r->read_version_at.time_since_epoch().count());
    put_i64(out, r->deadline.time_since_epoch().count());
    put_i64(out, static_cast<int64_t>(r->bytes));
    put_bytes(out, encode_ranges(r->read_ranges));
    put_bytes(out, encode_ranges(r->write_ranges));
    put_i64(out, static_cast<int64_t>(r->mutations->size()));
    for (const Mutation& m : *r->mutations) {
      put_i64(out, m.type);
      put_bytes(out, m.p1);
      put_bytes(out, m.p2);
    }
  }
  return out;
}

// A request of another process, run here.
struct Foreign {
  std::vector<Mutation> mutations;
  CommitRequest req;
};

std::vector<std::unique_ptr<Foreign>> decode_batch(std::string_view in, size_t count) {
  std::vector<std::unique_ptr<Foreign>> out;
  for (size_t i = 0; i < count; ++i) {
    auto f = std::make_unique<Foreign>();
    CommitRequest& r = f->req;
    r.read_version = get_i64(in);
    r.read_version_at = Clock::time_point(Clock::duration(get_i64(in)));
    r.deadline = Clock::time_point(Clock::duration(get_i64(in)));
    r.bytes = static_cast<size_t>(get_i64(in));
    r.read_ranges = decode_ranges(get_bytes(in));
    r.write_ranges = decode_ranges(get_bytes(in));
    int64_t n = get_i64(in);
    if (n < 0 || static_cast<uint64_t>(n) > in.size()) corrupt_batch();
    f->mutations.resize(static_cast<size_t>(n));
    for (Mutation& m : f->mutations) {
      m.type = static_cast<int>(get_i64(in));
      m.p1 = get_bytes(in);
      m.p2 = get_bytes(in);
    }
    r.mutations = &f->mutations;
    out.push_back(std::move(f));
  }
  if (!in.empty()) corrupt_batch();
  return out;
}

bool injects(const Faults& f) {
  return f.commit_unknown_result > 0 || f.commit_unknown_lost > 0 || f.not_committed > 0 || f.too_old > 0 ||
         f.short_reply > 0;
}

}  // namespace

Engine::Engine(std::string dir, const Faults& faults, const Settings& settings)
    : dir_(std::move(dir)), faults_(faults), settings_(settings) {
  quiet_sqlite_statistics();
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) throw OpenError("cannot open the embedded cell " + dir_ + ": " + ec.message());
  path_ = (std::filesystem::path(dir_) / "cell.sqlite").string();
  shared_ = SharedState::open((std::filesystem::path(dir_) / "cell.shared").string(), path_ + "-wal",
                              [this] { upgrade_alone(path_); });
  hands_on_ = !injects(faults_);
  // A cell held locked by another process is like an unreachable cluster:
  // opening succeeds, and the first transaction waits for it within its own
  // timeout.
  try {
    ensure_ready(Clock::now());
  } catch (const Busy&) {
  }
}

void Engine::ensure_ready(Clock::time_point deadline) {
  std::lock_guard lk(ready_mu_);
  if (ready_) return;
  std::function<void(const std::string&)> fail = [&](const std::string& why) {
    throw OpenError("cannot open the embedded cell " + dir_ + ": " + why);
  };
  const auto start = Clock::now();
  const auto limit = std::min(deadline, start + kLockCap);
  for (;;) {
    try {
      if (!writer_) writer_ = std::make_unique<Conn>(path_);
      writer_->deadline = limit;
      Prepared prepared = prepare_file(*writer_, shared_ == nullptr, fail);
      // A program of an older version with the cell open would go on reading
      // and writing it in the format it knows: long values written after the
      // upgrade would read as empty to it, and its writes over them would be
      // lost. So the format changes only while no other engine has it open.
      if (prepared == Prepared::NeedsUpgrade &&
          !shared_->alone([&] { prepared = prepare_file(*writer_, true, fail); }))
        fail("it is in an older format and another program has it open; stop the programs of older versions "
             "so that this one can bring it up to date");
      if (prepared == Prepared::NotWal) {
        // Processes opening a new cell at once: one of them switches it.
        if (Clock::now() + kSetupPause < std::min(limit, start + kWalWait)) {
          std::this_thread::sleep_for(kSetupPause);
          continue;
        }
        // Like a lock held: the next transaction tries again in its own time.
        if (Clock::now() >= deadline) throw Busy{};
        fail("cannot switch " + path_ + " to WAL mode");
      }
      configure(*writer_);
      // The commit path syncs the log itself, after it has let go of the lock.
      if (shared_) writer_->exec("PRAGMA synchronous=NORMAL");
      writer_->exec(kLogSizeLimit);
      // Counting the frames replaces SQLite's own checkpoint after a commit.
      sqlite3_wal_hook(writer_->db(), &Engine::on_wal_commit, &log_frames_);
      writer_->deadline = Clock::time_point::max();
      ready_ = true;
      return;
    } catch (const Busy&) {
      if (writer_ && writer_->in_txn) {
        sqlite3_exec(writer_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
        writer_->in_txn = false;
      }
      // While a new file is being set up SQLite can refuse at once, without
      // waiting in the busy handler.
      if (Clock::now() + kSetupPause < limit) {
        std::this_thread::sleep_for(kSetupPause);
        continue;
      }
      if (Clock::now() < deadline) fail("the cell stayed locked by another process");
      throw;
    } catch (const OpenError&) {
      throw;
    } catch (const Error& e) {
      fail(e.what());
    }
  }
}

Engine::~Engine() {
  {
    std::lock_guard lk(ckpt_mu_);
    ckpt_stop_ = true;
  }
  ckpt_cv_.notify_one();
  if (ckpt_thread_.joinable()) ckpt_thread_.join();
}

std::unique_ptr<Conn> Engine::acquire_reader(Clock::time_point deadline) {
  ensure_ready(deadline);
  {
    std::lock_guard lk(pool_mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<Conn>(path_);
  configure(*c);
  c->exec(kReaderMmap);
  return c;
}

void Engine::release_reader(std::unique_ptr<Conn> c) {
  if (!c) return;
  if (c->in_txn) {
    try {
      c->deadline = Clock::now() + kLockCap;
      c->run(Sql::Rollback);
      c->in_txn = false;
    } catch (...) {
      return;  // a connection in an unknown state is dropped
    }
  }
  c->deadline = Clock::time_point::max();
  std::lock_guard lk(pool_mu_);
  if (idle_.size() < kIdleReaders) idle_.push_back(std::move(c));
}

bool Engine::inject(double p) {
  if (p <= 0) return false;
  if (uniform01() >= p) return false;
  if (faults_.limit < 0) return true;
  return injected_.fetch_add(1) < faults_.limit;
}

size_t Engine::draw(size_t n) {
  return std::min(n - 1, static_cast<size_t>(uniform01() * static_cast<double>(n)));
}

void Engine::commit(CommitRequest& req) {
  // Group commit: one waiting thread at a time runs everything queued as one
  // SQLite transaction; each waiter is woken alone. The leader hands the lead
  // on as soon as its data commit is written, then waits for the sync with
  // its batch, so the next batch is written while this one is synced.
  std::unique_lock lk(queue_mu_);
  queue_.push_back(&req);
  if (!leading_) {
    leading_ = true;
    req.lead = true;
  }
  req.wake.wait(lk, [&] { return req.done || req.lead; });
  if (req.done) return;
  // The lead goes to the front of the queue, so this request is in its batch.
  req.lead = false;
  std::vector<CommitRequest*> batch;
  size_t bytes = 0;
  while (!queue_.empty() && batch.size() < kBatchMax && (batch.empty() || bytes < kBatchBytes)) {
    bytes += queue_.front()->bytes;
    batch.push_back(queue_.front());
    queue_.pop_front();
  }
  lk.unlock();
  bool written = false;
  int64_t ticket = 0;
  try {
    written = run_batch(batch, &ticket);
  } catch (...) {
    // Out of memory or the like: no waiter may be left hanging.
    for (auto* r : batch)
      if (r->error == 0) r->error = code::internal_error;
  }
  lk.lock();
  if (queue_.empty()) {
    leading_ = false;
  } else {
    queue_.front()->lead = true;
    queue_.front()->wake.notify_one();
  }
  lk.unlock();
  if (written) make_durable(batch, ticket);
  lk.lock();
  for (auto* r : batch) {
    r->done = true;
    if (r != &req) r->wake.notify_one();
  }
  lk.unlock();
  if (written) maybe_checkpoint();
}

void Engine::make_durable(std::vector<CommitRequest*>& batch, int64_t ticket) {
  if (!shared_) return;  // synced by SQLite inside the commit
  try {
    shared_->wait_durable(ticket);
  } catch (...) {
    // The frames are written and may be read, but perhaps not on disk.
    for (auto* r : batch)
      if (r->error == 0) r->error = code::commit_unknown_result;
  }
}

int Engine::on_wal_commit(void* frames, sqlite3*, const char*, int n) {
  static_cast<std::atomic<int>*>(frames)->store(n, std::memory_order_relaxed);
  return SQLITE_OK;
}

void Engine::maybe_checkpoint() {
  if (log_frames_.load(std::memory_order_relaxed) < settings_.checkpoint_frames) return;
  log_frames_.store(0, std::memory_order_relaxed);  // the next commit tells again
  {
    std::lock_guard lk(ckpt_mu_);
    if (ckpt_stop_) return;
    ckpt_wanted_ = true;
    if (!ckpt_thread_.joinable()) {
      try {
        ckpt_thread_ = std::thread([this] { checkpoint_loop(); });
      } catch (const std::system_error&) {
        return;  // best effort: a later commit tries again
      }
    }
  }
  ckpt_cv_.notify_one();
}

void Engine::checkpoint_loop() {
  std::unique_lock lk(ckpt_mu_);
  for (;;) {
    ckpt_cv_.wait(lk, [&] { return ckpt_wanted_ || ckpt_stop_; });
    if (ckpt_stop_) return;
    ckpt_wanted_ = false;
    lk.unlock();
    checkpoint();
    lk.lock();
  }
}

void Engine::checkpoint() {
  try {
    if (!ckpt_) {
      ckpt_ = std::make_unique<Conn>(path_);
      ckpt_->exec("PRAGMA synchronous=NORMAL");  // the checkpoint syncs the log, then the file
      ckpt_->exec("PRAGMA cache_size=16");
    }
    // Most of the log while commits go on; then the rest, waiting briefly
    // for the write lock and for readers to move on, so that the next commit
    // starts the log from its beginning instead of growing it.
    sqlite3_wal_checkpoint_v2(ckpt_->db(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    ckpt_->deadline = Clock::now() + kRestartWait;
    sqlite3_wal_checkpoint_v2(ckpt_->db(), "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    ckpt_->deadline = Clock::time_point::max();
    stats().checkpoints.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    ckpt_.reset();  // best effort: a later commit tries again
  }
}

void Engine::refresh_records() {
  StmtScope s(writer_->stmt(Sql::RecordsSince));
  sqlite3_bind_int64(s.get(), 1, records_seen_);
  for (;;) {
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) writer_->fail(rc, "reading commit records");
    Record r;
    r.version = sqlite3_column_int64(s.get(), 0);
    r.wall_ms = sqlite3_column_int64(s.get(), 1);
    r.ranges = decode_ranges(column_blob(s.get(), 2));
    records_seen_ = r.version;
    records_.push_back(std::move(r));
  }
}

bool Engine::conflicts(const CommitRequest& req, const std::vector<Record>& pending) const {
  auto it = std::upper_bound(records_.begin(), records_.end(), req.read_version,
                             [](int64_t v, const Record& r) { return v < r.version; });
  for (; it != records_.end(); ++it)
    if (intersects(req.read_ranges, it->ranges)) return true;
  for (const auto& r : pending)
    if (r.version > req.read_version && intersects(req.read_ranges, r.ranges)) return true;
  return false;
}

void Engine::apply(const std::vector<Mutation>& mutations, int64_t version) {
  Conn& w = *writer_;
  auto stored = [&](std::string_view key) -> std::optional<std::string> {
    StmtScope g(w.stmt(Sql::Get));
    bind_blob(g.get(), 1, key);
    int rc = sqlite3_step(g.get());
    if (rc == SQLITE_ROW) return std::string(column_blob(g.get(), 0));
    if (rc != SQLITE_DONE) w.fail(rc, "reading a value");
    return std::nullopt;
  };
  auto put = [&](std::string_view key, std::string_view value) {
    int64_t large = 0;
    if (value.size() > kInlineMax) {
      StmtScope s(w.stmt(Sql::PutLarge));
      bind_blob(s.get(), 1, value);
      int rc = sqlite3_step(s.get());
      if (rc != SQLITE_DONE) w.fail(rc, "writing a large value");
      large = sqlite3_last_insert_rowid(w.db());
    }
    StmtScope s(w.stmt(Sql::Put));
    bind_blob(s.get(), 1, key);
    bind_blob(s.get(), 2, large != 0 ? std::string_view() : value);
    if (large != 0) sqlite3_bind_int64(s.get(), 3, large);
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) w.fail(rc, "writing a value");
  };
  for (const Mutation& m : mutations) {
    switch (m.type) {
      case kSetValue:
        put(m.p1, m.p2);
        break;
      case kClearRange: {
        StmtScope s(w.stmt(Sql::DelRange));
        bind_blob(s.get(), 1, m.p1);
        bind_blob(s.get(), 2, m.p2);
        int rc = sqlite3_step(s.get());
        if (rc != SQLITE_DONE) w.fail(rc, "clearing a range");
        break;
      }
      case kVersionstampedKey:
        put(place_versionstamp(m.p1, version, 0), m.p2);
        break;
      case kVersionstampedValue:
        put(m.p1, place_versionstamp(m.p2, version, 0));
        break;
      default: {
        std::optional<std::string> v = apply_op(m.type, stored(m.p1), m.p2);
        if (v) {
          put(m.p1, *v);
        } else {
          StmtScope s(w.stmt(Sql::Del));
          bind_blob(s.get(), 1, m.p1);
          int rc = sqlite3_step(s.get());
          if (rc != SQLITE_DONE) w.fail(rc, "clearing a key");
        }
      }
    }
  }
}

void Engine::prune(int64_t now_ms) {
  if (now_ms - last_prune_ms_ < 1000 || records_.size() < 2) return;
  last_prune_ms_ = now_ms;
  int64_t cutoff = 0;
  // Keep the newest record: it carries the current version.
  for (size_t i = 0; i + 1 < records_.size() && records_[i].wall_ms < now_ms - kRecordKeepMs; ++i)
    cutoff = records_[i].version;
  if (cutoff == 0) return;
  StmtScope s(writer_->stmt(Sql::Prune));
  sqlite3_bind_int64(s.get(), 1, cutoff);
  int rc = sqlite3_step(s.get());
  if (rc != SQLITE_DONE) writer_->fail(rc, "pruning commit records");
  while (!records_.empty() && records_.front().version <= cutoff) records_.pop_front();
  records_floor_ = std::max(records_floor_, cutoff);
}

namespace {

// A commit is answered by the end of its transaction's window: past it, a
// cluster refuses it as too old as well.
Clock::time_point window_end(const CommitRequest& r) {
  return r.read_version_at == Clock::time_point{} ? Clock::time_point::max() : r.read_version_at + kWindow;
}

Clock::time_point first_due(const std::vector<CommitRequest*>& batch, Clock::time_point cap, bool* waiting) {
  auto due = cap;
  *waiting = false;
  for (auto* r : batch)
    if (r->error == 0) {
      due = std::min({due, r->deadline, window_end(*r)});
      *waiting = true;
    }
  return due;
}

}  // namespace

void Engine::settle_due(std::vector<CommitRequest*>& batch, Clock::time_point cap) {
  const auto now = Clock::now();
  bool stalled = false;
  for (auto* r : batch) {
    if (r->error != 0) continue;
    if (now >= r->deadline) r->error = code::transaction_timed_out;
    else if (now >= window_end(*r)) r->error = code::transaction_too_old, stalled = true;
    else if (now >= cap) r->error = code::not_committed;
  }
  if (stalled) report_stall();
}

void Engine::report_stall() {
  // One line a stall: the same holder is named again only after a while.
  const int32_t pid = shared_ ? shared_->holder() : 0;
  const int64_t now = wall_ms();
  std::lock_guard lk(stall_mu_);
  if (pid == stalled_by_ && now - stall_reported_ms_ < kStallReportMs) return;
  stalled_by_ = pid;
  stall_reported_ms_ = now;
  log::warn("tolvin_fdb::embedded",
            "a commit waited for the cell's commit lock past its 5-second window and fails as too old (1007); "
            "the process holding the lock does not let go",
            {log::field("cell", dir_), log::field("holder_pid", pid != 0 ? std::to_string(pid) : "unknown")});
}

template <class TryLock>
bool Engine::acquire(std::vector<CommitRequest*>& batch, Clock::time_point cap, TryLock&& try_lock) {
  for (;;) {
    bool waiting = false;
    const auto due = first_due(batch, cap, &waiting);
    if (!waiting) return false;
    if (try_lock(due)) return true;
    settle_due(batch, cap);
  }
}

bool Engine::lock(Conn& c, std::vector<CommitRequest*>& batch, Clock::time_point cap) {
  return acquire(batch, cap, [&](Clock::time_point deadline) {
    c.deadline = deadline;
    try {
      c.run(Sql::BeginImmediate);
    } catch (const Busy&) {
      return false;
    }
    c.in_txn = true;
    c.deadline = cap;
    return true;
  });
}

bool Engine::enter(std::vector<CommitRequest*>& batch, Clock::time_point cap, int64_t* ticket) {
  for (;;) {
    std::vector<CommitRequest*> live;
    bool waiting = false;
    const auto deadline = first_due(batch, cap, &waiting);
    // A holder that took the batch gets a little longer than its window to
    // run it; after that the batch may or may not land.
    auto give_up = Clock::time_point::min();
    for (auto* r : batch)
      if (r->error == 0) {
        live.push_back(r);
        give_up = std::max(give_up, std::min(window_end(*r), cap) + kHolderGrace);
      }
    if (live.empty()) return false;
    if (shared_->try_lock_commits()) return true;
    std::string encoded;
    if (hands_on_ && live.size() <= SharedState::kSlotRequests) encoded = encode_batch(live);
    if (encoded.empty() || !shared_->can_hand_on(encoded.size()))
      return acquire(batch, cap, [&](Clock::time_point d) { return shared_->lock_commits(d); });
    int errors[SharedState::kSlotRequests];
    switch (shared_->hand_on(encoded, live.size(), deadline, give_up, errors, ticket)) {
      case SharedState::Handed::Lead:
        return true;
      case SharedState::Handed::Done:
        for (size_t i = 0; i < live.size(); ++i) live[i]->error = errors[i];
        return false;
      case SharedState::Handed::Expired:
        settle_due(batch, cap);
        break;
      case SharedState::Handed::Abandoned:
        for (auto* r : live) r->error = code::commit_unknown_result;
        report_stall();
        return false;
    }
  }
}

bool Engine::run_batch(std::vector<CommitRequest*>& batch, int64_t* ticket) {
  {
    auto deadline = Clock::now() + kLockCap;
    for (auto* r : batch)
      if (r->error == 0) deadline = std::min(deadline, r->deadline);
    try {
      ensure_ready(deadline);
    } catch (const Busy&) {
      auto now = Clock::now();
      for (auto* r : batch)
        if (r->error == 0) r->error = now >= r->deadline ? code::transaction_timed_out : code::not_committed;
      return false;
    } catch (const tolvin::Error&) {
      for (auto* r : batch)
        if (r->error == 0) r->error = code::io_error;
      return false;
    }
  }
  const auto cap = Clock::now() + kLockCap;
  if (shared_) {
    try {
      if (!enter(batch, cap, ticket)) return *ticket > 0;
    } catch (const Error& e) {
      for (auto* r : batch)
        if (r->error == 0) r->error = e.code();
      return false;
    }
  }
  struct Unlock {
    SharedState* shared;
    ~Unlock() {
      if (shared) shared->unlock_commits();
    }
  } unlock{shared_.get()};
  bool written = commit_round(batch, cap, ticket);
  // The writer's page cache is good for as long as no other process writes:
  // while batches keep waiting, the holder runs them too.
  if (shared_ && hands_on_) {
    std::vector<CommitRequest*> none;
    try {
      for (int round = 1; round < kHolderRounds; ++round) {
        int64_t more = 0;
        if (!commit_round(none, cap, &more) && more == 0) break;
      }
    } catch (...) {
      // This batch is in; what went wrong went to the others' results.
    }
  }
  return written;
}

bool Engine::commit_round(std::vector<CommitRequest*>& batch, Clock::time_point cap, int64_t* ticket) {
  // The batches other processes left for the holder join this one; each
  // gets its results, and the sync that covers it, before the lock is let go.
  std::vector<CommitRequest*> all = batch;
  struct Handed {
    SharedState::Taken taken;
    std::vector<std::unique_ptr<Foreign>> requests;
  };
  struct Finish {
    SharedState* shared;
    std::vector<Handed> handed;
    int64_t ticket = 0;
    int unwinding = std::uncaught_exceptions();
    ~Finish() {
      for (auto& h : handed) {
        int errors[SharedState::kSlotRequests];
        std::fill(std::begin(errors), std::end(errors), code::internal_error);
        bool any = false;
        for (size_t i = 0; i < h.requests.size() && i < SharedState::kSlotRequests; ++i) {
          int& e = h.requests[i]->req.error;
          if (e == 0 && std::uncaught_exceptions() > unwinding) e = code::internal_error;
          errors[i] = e;
          any = any || e == 0;
        }
        shared->finish(h.taken.slot, errors, h.taken.count, any ? ticket : 0);
      }
    }
  } finish{shared_.get(), {}};
  if (shared_ && hands_on_) {
    for (const auto& t : shared_->take_batches(kBatchMax, kBatchBytes)) {
      Handed& h = finish.handed.emplace_back(Handed{t, {}});
      try {
        h.requests = decode_batch(t.batch, t.count);
      } catch (const Error&) {
        h.requests.clear();  // reported as internal errors
        continue;
      }
      for (auto& f : h.requests) all.push_back(&f->req);
    }
  }
  if (all.empty()) return false;
  Conn& w = *writer_;
  // SQLite's write lock, the commit lock of every committer of every process.
  try {
    if (!lock(w, all, cap)) return false;
  } catch (const Error& e) {
    for (auto* r : all)
      if (r->error == 0) r->error = e.code();
    return false;
  }

  std::vector<Record> pending;
  std::vector<CommitRequest*> applied;
  bool committing = false;
  try {
    refresh_records();
    int64_t version = std::max(w.query_int(Sql::RecNewest, 0), w.query_int(Sql::Version, 0));
    const int64_t oldest = w.query_int(Sql::RecOldest, 0);
    const auto now = Clock::now();
    const int64_t now_wall = wall_ms();
    for (auto* r : all) {
      if (r->error != 0) continue;
      if (now >= r->deadline) {
        r->error = code::transaction_timed_out;
        continue;
      }
      if (inject(faults_.not_committed)) {
        r->error = code::not_committed;
        continue;
      }
      if (inject(faults_.commit_unknown_lost)) {
        r->error = code::commit_unknown_result;
        continue;
      }
      // A transaction that read anything, by snapshot reads alone too, is
      // as old as its read version; blind writes take theirs at commit, and
      // one not written within the window is too old as well.
      if (now >= window_end(*r)) {
        r->error = code::transaction_too_old;
        continue;
      }
      if (r->read_version >= 0) {
        if (r->read_version < oldest - 1 || r->read_version < records_floor_) {
          r->error = code::transaction_too_old;
          continue;
        }
        if (!r->read_ranges.empty() && conflicts(*r, pending)) {
          r->error = code::not_committed;
          continue;
        }
      }
      ++version;
      apply(*r->mutations, version);
      // A versionstamped key conflicts as the key it became.
      bool stamped = false;
      for (const Mutation& m : *r->mutations)
        if (m.type == kVersionstampedKey) {
          std::string k = place_versionstamp(m.p1, version, 0);
          r->write_ranges.emplace_back(k, key_after(k));
          stamped = true;
        }
      if (stamped) normalize(r->write_ranges);
      std::string blob = encode_ranges(r->write_ranges);
      StmtScope s(w.stmt(Sql::InsertRecord));
      sqlite3_bind_int64(s.get(), 1, version);
      sqlite3_bind_int64(s.get(), 2, now_wall);
      sqlite3_bind_blob(s.get(), 3, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      int rc = sqlite3_step(s.get());
      if (rc != SQLITE_DONE) w.fail(rc, "writing a commit record");
      pending.push_back(Record{version, now_wall, r->write_ranges});
      applied.push_back(r);
    }
    if (applied.empty()) {
      w.run(Sql::Rollback);
      w.in_txn = false;
      return false;
    }
    {
      StmtScope s(w.stmt(Sql::SetVersion));
      sqlite3_bind_int64(s.get(), 1, version);
      int rc = sqlite3_step(s.get());
      if (rc != SQLITE_DONE) w.fail(rc, "advancing the version");
    }
    prune(now_wall);
    committing = true;
    w.run(Sql::Commit);
    w.in_txn = false;
  } catch (...) {
    if (committing && shared_) *ticket = finish.ticket = shared_->next_sync();
    int code = code::io_error;
    try {
      throw;
    } catch (const Busy&) {
      code = code::not_committed;
    } catch (const Error& e) {
      code = e.code();
    } catch (...) {
    }
    // A COMMIT that failed may still have written its frames.
    if (committing) code = code::commit_unknown_result;
    try {
      if (w.in_txn) w.exec("ROLLBACK");
    } catch (...) {
    }
    w.in_txn = false;
    for (auto* r : all)
      if (r->error == 0) r->error = code;
    return committing;
  }
  // The frames are written: a sync begun from here on covers them.
  if (shared_) *ticket = finish.ticket = shared_->next_sync();
  for (auto& r : pending) {
    records_seen_ = r.version;
    records_.push_back(std::move(r));
  }
  stats().commits.fetch_add(applied.size(), std::memory_order_relaxed);
  stats().batches.fetch_add(1, std::memory_order_relaxed);
  for (auto* r : applied)
    if (inject(faults_.commit_unknown_result)) r->error = code::commit_unknown_result;
  return true;
}

}  // namespace tolvin::fdb::embedded
