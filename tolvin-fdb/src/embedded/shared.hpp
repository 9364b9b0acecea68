#pragma once
// What the engines of every process that has the cell open share beside
// SQLite's own locks: a commit lock and the group fsync of cell.sqlite's log.
//
// Commit lock: a committer takes it before SQLite's write locks, so that
// committers of other processes wait for it in the kernel and are woken as
// it is released, instead of polling SQLite's locks with sleeps.
//
// Group sync: a commit writes its log frames under the write lock without
// syncing them, lets the next commit take the lock, and only then waits until
// an fdatasync of the log that began after its frames were written has ended.
// One such sync covers every commit written before it began, of any process:
// while one committer syncs, the others write and queue behind it, and the
// next sync makes all of them durable at once.
//
// Both live in a small file beside the cell: a robust process-shared mutex
// (a process that dies holding it hands it on) and two counters, the number
// of syncs begun and the number of the last one ended. Syncs run one at a
// time under an exclusive lock on a byte of that file, which the kernel
// releases when a process dies, so the counters only ever grow while any
// engine has the file open; the first engine to open it sets it up afresh.
// A committer does not queue for that lock: it sleeps on a futex in the file
// until a sync ends, returns when that one covered it, and otherwise tries to
// become the next syncer.
//
// Handing on commits: SQLite drops a connection's whole page cache once
// another process has written, so one commit per SQLite transaction from
// each process costs far more under the lock than the same commits in one
// transaction. An engine that finds the commit lock taken leaves its batch,
// encoded, in a slot of the file and sleeps; the holder takes every such
// batch into its own SQLite transaction and leaves each one's results and
// the sync that will cover it in the slot. A slot belongs to one engine for
// as long as it holds a lock on a byte of the file for it, so a new owner
// finds it free only once the old one is gone. A holder that dies with
// batches taken leaves them to the next holder, which reports them as
// unknown results (their SQLite transaction may or may not have landed).
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "embedded/conn.hpp"

namespace tolvin::fdb::embedded {

class SharedState {
 public:
  // nullptr when the file cannot be created, mapped or set up; the engine
  // then relies on SQLite's locks and syncs every commit inside it, as SQLite
  // does with synchronous=FULL.
  // `first` runs when no other engine has the file open, before any other
  // can open it.
  static std::unique_ptr<SharedState> open(const std::string& path, std::string wal_path,
                                           const std::function<void()>& first = {});
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // Runs `change` only while no other engine, of this process or another,
  // has the file open, and holds engines that open it meanwhile until it
  // returns; false, without running it, when another engine has it open.
  bool alone(const std::function<void()>& change);

  // The byte of the file an engine holds locked while it syncs the log.
  static constexpr off_t kSyncByte = 2;

  // false when the deadline passed first.
  bool lock_commits(Clock::time_point deadline);
  bool try_lock_commits();
  void unlock_commits();
  // The process holding the commit lock (0: none, or one of an engine that
  // does not say).
  int32_t holder() const;

  // The sync to wait for once a commit's frames are written (its SQLite
  // COMMIT returned): one begun after that point.
  int64_t next_sync() const;
  // Returns once the sync numbered `ticket` (or a later one) has ended, or
  // once a sync of its own has, when another process's sync has held the
  // lock for a second; throws fdb::Error (io_error) when the sync failed,
  // after which the commit may or may not be durable.
  void wait_durable(int64_t ticket);

  // Handing a batch to the holder of the commit lock. Batches of at most
  // kSlotRequests requests.
  static constexpr size_t kSlotRequests = 128;
  // Whether a batch of `bytes` fits this engine's slot (claimed on the first
  // commit it makes itself).
  bool can_hand_on(size_t bytes) const;
  enum class Handed { Done, Lead, Expired, Abandoned };
  // Leaves the encoded batch of `count` requests in this engine's slot and
  // waits. Done: another engine ran it; `errors` holds each request's result
  // and `ticket` the sync to wait for (0: nothing was written). Lead: the
  // caller now holds the commit lock and runs the batch itself. Expired: the
  // deadline passed before anyone took it. Abandoned: a holder took it and
  // had not finished by `give_up`; it may still write it.
  Handed hand_on(std::string_view batch, size_t count, Clock::time_point deadline, Clock::time_point give_up,
                 int* errors, int64_t* ticket);

  // For the commit lock's holder: the batches other engines left, each taken
  // until finish() gives its results. Taken in slot order, up to about
  // `max_requests` requests and `max_bytes` bytes.
  struct Taken {
    int slot;
    std::string_view batch;
    size_t count;
  };
  std::vector<Taken> take_batches(size_t max_requests, size_t max_bytes);
  void finish(int slot, const int* errors, size_t count, int64_t ticket);

 private:
  struct Shared;
  struct Slot;
  SharedState(int fd, Shared* shared, std::string wal_path);
  void sync_log();
  void sync_alone();
  Slot& slot(int i) const;
  static void wake(Slot& s);
  // Under the commit lock: batches a dead holder took are reported unknown;
  // this engine claims a slot when it has none.
  void after_lock(bool owner_died);

  int fd_;
  Shared* shared_;
  std::string wal_path_;
  int wal_fd_ = -1;
  // The file's locks are per open file, so they do not order this engine's
  // threads: syncing_ says one of them holds the sync lock.
  std::mutex sync_mu_;
  bool syncing_ = false;
  int slot_ = -1;   // this engine's slot, -1 while it has none
  bool stale_ = false;  // its batch was given up on while a holder had it
  pid_t slot_pid_;  // a forked child shares the file's locks, not the slot
};

}  // namespace tolvin::fdb::embedded
