#pragma once
// The embedded engine: FoundationDB's transaction semantics over SQLite,
// shared by the threads of a process and by other processes.
//
// A cell directory holds cell.sqlite, in WAL mode, with four tables: the
// data (kv, whose long values live in large), the recent commits'
// write-conflict ranges (commits) and the newest committed version (meta).
// A commit batch is one SQLite transaction under the cell's write lock: it
// loads the records newer than those it has seen, checks each transaction's
// reads against the records newer than its read version, applies the writes,
// adds their records and advances the version, all of which land together or
// not at all. A reader takes the version inside its snapshot of cell.sqlite,
// so every commit at or below its read version is in the snapshot; later ones
// are checked at its commit.
//
// The data commit does not sync the log while it holds the write lock: the
// committer lets the next batch in first and then waits for a group sync
// (shared.hpp) that covers its frames, so concurrent commits of all processes
// share one fdatasync. Checkpoints run after that, outside the commit path.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedded/conn.hpp"
#include "embedded/pending.hpp"
#include "embedded/shared.hpp"
#include "embedded/writeset.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

// Reads and commits older than this fail with transaction_too_old.
inline constexpr auto kWindow = std::chrono::seconds(5);
// Commit records are kept this long, which covers the window with margin.
inline constexpr int64_t kRecordKeepMs = 10'000;
// Longest wait for a lock when the transaction sets no timeout.
inline constexpr auto kLockCap = std::chrono::seconds(60);
// How long past its window a committer waits for the holder of the commit
// lock that took its batch, and how often one stall is reported again.
inline constexpr auto kHolderGrace = std::chrono::seconds(1);
inline constexpr int64_t kStallReportMs = 10'000;

// Injected failures (tests of retry loops): probabilities in [0, 1].
struct Faults {
  double commit_unknown_result = 0;  // applied, then reported as 1021
  double commit_unknown_lost = 0;    // reported as 1021, nothing applied
  double not_committed = 0;          // 1020 before anything is applied
  double too_old = 0;                // a read fails with 1007
  // A range reply ends after a random number of its rows (at least one)
  // with `more` set, as a cluster's does at a shard boundary.
  double short_reply = 0;
  // Stop injecting after this many faults (negative: never stop).
  int64_t limit = -1;
};

// How the engine keeps its files; the defaults serve every program, tests
// change them to see the policy at work on small cells.
struct Settings {
  // The log is copied into the database file once it holds this many frames
  // (pages): far fewer checkpoints than SQLite's default of 1,000, and a page
  // changed by many commits in between is written to the database once.
  int checkpoint_frames = 8192;
};

// Parses the TOLVIN_FDB_FAULTS form "name:probability,...".
// Throws OpenError naming the variable when it is malformed.
Faults parse_faults(std::string_view text);

// Opens the engine with explicit faults instead of the environment's.
Database open(const std::string& dir, const Faults& faults, const Settings& settings = {});

class Engine;
std::unique_ptr<TransactionImpl> make_transaction(std::shared_ptr<Engine> engine);

// The offset of a versionstamp's 10 bytes in a key or value that ends with
// the offset (4 bytes, little-endian); client_invalid_operation when they do
// not fit. place_versionstamp() puts the stamp there and drops the offset.
size_t versionstamp_offset(std::string_view with_offset);
std::string place_versionstamp(std::string_view with_offset, int64_t version, uint16_t order);

struct CommitRequest {
  const std::vector<Mutation>* mutations = nullptr;
  std::vector<Range> read_ranges;   // normalized
  std::vector<Range> write_ranges;  // normalized
  int64_t read_version = -1;        // -1: the transaction read nothing
  // When its window began: its first read, or the commit of a blind write
  // (unset: no window, from an engine that did not send one).
  Clock::time_point read_version_at{};
  Clock::time_point deadline = Clock::time_point::max();
  size_t bytes = 0;  // approximate size, to bound a batch
  // Filled by the commit path, under the queue's mutex.
  int error = 0;
  bool done = false;
  bool lead = false;  // this request's thread runs the next batch
  std::condition_variable wake;
};

class Engine {
 public:
  Engine(std::string dir, const Faults& faults, const Settings& settings = {});
  ~Engine();

  const std::string& dir() const { return dir_; }

  // A connection for a read snapshot; give it back with release_reader.
  // Throws Busy when the cell could not be prepared before the deadline.
  std::unique_ptr<Conn> acquire_reader(Clock::time_point deadline);
  void release_reader(std::unique_ptr<Conn> c);

  // Applies the request (or records why not in req.error); batches
  // concurrent commits of this process into one SQLite transaction.
  void commit(CommitRequest& req);

  // Fault draws.
  bool inject(double p);
  size_t draw(size_t n);  // uniform in [0, n)
  const Faults& faults() const { return faults_; }

 private:
  struct Record {
    int64_t version;
    int64_t wall_ms;
    std::vector<Range> ranges;
  };

  // Applies the batch, itself or through the holder of the commit lock in
  // another process; true when its SQLite commit was made (or may have
  // been), which then needs the sync numbered `ticket`.
  bool run_batch(std::vector<CommitRequest*>& batch, int64_t* ticket);
  // Takes the commit lock shared with other processes (true), or settles the
  // batch without it (false): run by the holder in another process, with
  // `ticket` set when that wrote it, or timed out.
  bool enter(std::vector<CommitRequest*>& batch, Clock::time_point cap, int64_t* ticket);
  // One SQLite transaction under the commit lock: the batch and those other
  // processes left in the shared slots; true and `ticket` as run_batch.
  bool commit_round(std::vector<CommitRequest*>& batch, Clock::time_point cap, int64_t* ticket);
  // Makes the batch's data commit durable; a failed sync turns its
  // successes into commit_unknown_result.
  void make_durable(std::vector<CommitRequest*>& batch, int64_t ticket);
  // Once the log has grown past the threshold, wakes the engine's own
  // checkpoint thread (started on first need), which copies the log into the
  // database file: a committing thread never runs a checkpoint itself.
  void maybe_checkpoint();
  void checkpoint_loop();
  void checkpoint();
  static int on_wal_commit(void* frames, sqlite3*, const char*, int n);
  // Takes a lock for the batch: waits until the first deadline of its live
  // requests (at most `cap`); the requests past theirs time out, and all
  // when the cap passes. false when none is left waiting.
  template <class TryLock>
  bool acquire(std::vector<CommitRequest*>& batch, Clock::time_point cap, TryLock&& try_lock);
  // Fails the requests whose timeout, window or cap has passed.
  void settle_due(std::vector<CommitRequest*>& batch, Clock::time_point cap);
  // Logs that a commit gave up waiting for the commit lock, naming its holder.
  void report_stall();
  bool lock(Conn& c, std::vector<CommitRequest*>& batch, Clock::time_point cap);
  void refresh_records();
  bool conflicts(const CommitRequest& req, const std::vector<Record>& pending) const;
  // Applies the mutations in order; versionstamps take `version`.
  void apply(const std::vector<Mutation>& mutations, int64_t version);
  void prune(int64_t now_ms);

  std::string dir_;
  std::string path_;  // cell.sqlite
  Faults faults_;
  Settings settings_;
  std::atomic<int64_t> injected_{0};

  // Creates the schema on first use; Busy when the cell stays locked past
  // the deadline.
  void ensure_ready(Clock::time_point deadline);
  std::mutex ready_mu_;
  bool ready_ = false;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Conn>> idle_;

  // The commit lock and group sync shared with other processes; without it
  // (the file could not be made) SQLite's locks alone order the commits and
  // the writer syncs every commit itself.
  std::unique_ptr<SharedState> shared_;
  // Batches are handed between processes only without injected faults, so
  // that each process's faults hit its own transactions.
  bool hands_on_ = false;
  // Frames in the log after the last commit of this process.
  std::atomic<int> log_frames_{0};
  std::mutex ckpt_mu_;
  std::condition_variable ckpt_cv_;
  bool ckpt_wanted_ = false;
  bool ckpt_stop_ = false;
  std::thread ckpt_thread_;
  std::unique_ptr<Conn> ckpt_;  // the checkpoint thread's own

  std::mutex stall_mu_;
  int32_t stalled_by_ = -1;
  int64_t stall_reported_ms_ = 0;

  std::mutex queue_mu_;
  std::deque<CommitRequest*> queue_;
  bool leading_ = false;

  // Leader-only state.
  std::unique_ptr<Conn> writer_;
  std::deque<Record> records_;  // recent commits' write ranges, by version
  int64_t records_seen_ = 0;    // newest version loaded into records_
  int64_t records_floor_ = 0;   // versions at or below this are not in records_
  int64_t last_prune_ms_ = 0;
};

}  // namespace tolvin::fdb::embedded
