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
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "embedded/conn.hpp"

namespace tolvin::fdb::embedded {

class SharedState {
 public:
  // nullptr when the file cannot be created, mapped or set up; the engine
  // then relies on SQLite's locks and syncs every commit inside it, as SQLite
  // does with synchronous=FULL.
  static std::unique_ptr<SharedState> open(const std::string& path, std::string wal_path);
  ~SharedState();
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  // false when the deadline passed first.
  bool lock_commits(Clock::time_point deadline);
  void unlock_commits();

  // Call once the commit's frames are written (its SQLite COMMIT returned).
  // Returns when they are on disk; throws fdb::Error (io_error) when the sync
  // failed, after which the commit may or may not be durable.
  void wait_durable();

 private:
  struct Shared;
  SharedState(int fd, Shared* shared, std::string wal_path);
  void sync_log();

  int fd_;
  Shared* shared_;
  std::string wal_path_;
  int wal_fd_ = -1;
  std::mutex sync_mu_;  // one syncer of this engine at a time (the file's locks are per open file)
};

}  // namespace tolvin::fdb::embedded
