#include "embedded/shared.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "embedded/stats.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

namespace {

constexpr size_t kFileBytes = 4096;
constexpr uint32_t kReady = 0x746c7631;  // set once the mutex is initialised

// open(2), kept off the standard descriptors: when a program runs with one
// of them closed, its output must not land in the engine's files. The low
// descriptor is left on /dev/null, read-only, as SQLite leaves it, so that
// writes to it keep failing.
int open_high(const std::string& path, int flags, mode_t mode = 0) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0 || fd > 2) return fd;
  int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0 && null != fd) {
    dup2(null, fd);
    ::close(null);
  } else if (null < 0) {
    ::close(fd);
  }
  return high;
}

[[noreturn]] void sync_failed(const std::string& what, int err) {
  throw Error(code::io_error, "embedded engine: " + what + ": " + std::strerror(err));
}

// Byte-range locks of the open file (per open file description, so they
// order two engines of one process too; released when the file is closed,
// by the kernel when a process dies):
constexpr off_t kUsers = 0;  // shared by every engine for as long as it has the file open
constexpr off_t kSetup = 1;  // exclusive while an engine sets the file up
constexpr off_t kSyncs = 2;  // exclusive while an engine syncs the log

// F_OFD_SETLK(W) on one byte; false when it is held elsewhere (no wait) or fails.
bool range_lock(int fd, off_t byte, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  while (rc != 0 && errno == EINTR);
  return rc == 0;
}

class RangeLock {
 public:
  RangeLock(int fd, off_t byte) : fd_(fd), byte_(byte), held_(range_lock(fd, byte, F_WRLCK, true)) {}
  ~RangeLock() {
    if (held_) range_lock(fd_, byte_, F_UNLCK, false);
  }
  RangeLock(const RangeLock&) = delete;
  RangeLock& operator=(const RangeLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  off_t byte_;
  bool held_;
};

}  // namespace

struct SharedState::Shared {
  std::atomic<int64_t> begun;
  std::atomic<int64_t> ended;
  std::atomic<uint32_t> ready;
  pthread_mutex_t commit_mu;
};

std::unique_ptr<SharedState> SharedState::open(const std::string& path, std::string wal_path) {
  static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
                "the counters are shared between processes");
  static_assert(sizeof(Shared) <= kFileBytes);
  int fd = open_high(path, O_RDWR | O_CREAT, 0644);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Every process extends it to the same size; the new bytes read as zeros.
  void* map = MAP_FAILED;
  if (fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(kFileBytes) || ftruncate(fd, kFileBytes) == 0))
    map = mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* shared = static_cast<Shared*>(map);
  bool ok = false;
  {
    RangeLock setup(fd, kSetup);
    if (setup.held()) {
      if (range_lock(fd, kUsers, F_WRLCK, false)) {
        // No other engine has the file open: whatever it holds (a mutex
        // left locked when the machine went down, say) belongs to nobody.
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
             pthread_mutex_init(&shared->commit_mu, &attr) == 0;
        pthread_mutexattr_destroy(&attr);
        shared->begun.store(0);
        shared->ended.store(0);
        shared->ready.store(ok ? kReady : 0);
      } else {
        ok = shared->ready.load() == kReady;
      }
      ok = ok && range_lock(fd, kUsers, F_RDLCK, false);
    }
  }
  if (!ok) {
    munmap(map, kFileBytes);
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SharedState>(new SharedState(fd, shared, std::move(wal_path)));
}

SharedState::SharedState(int fd, Shared* shared, std::string wal_path)
    : fd_(fd), shared_(shared), wal_path_(std::move(wal_path)) {}

SharedState::~SharedState() {
  munmap(shared_, kFileBytes);
  ::close(fd_);
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

bool SharedState::lock_commits(Clock::time_point deadline) {
  int rc;
  if (deadline == Clock::time_point::max()) {
    rc = pthread_mutex_lock(&shared_->commit_mu);
  } else {
    // The steady clock is CLOCK_MONOTONIC.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    rc = pthread_mutex_clocklock(&shared_->commit_mu, CLOCK_MONOTONIC, &at);
  }
  // Its holder died: what the lock guards is SQLite's, which recovers itself.
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&shared_->commit_mu);
  if (rc == 0) return true;
  if (rc == ETIMEDOUT) return false;
  throw Error(code::io_error, std::string("embedded engine: the commit lock: ") + std::strerror(rc));
}

void SharedState::unlock_commits() { pthread_mutex_unlock(&shared_->commit_mu); }

void SharedState::wait_durable() {
  // A sync numbered above the ones begun so far begins after this point, so
  // after the caller's frames were written: it covers them.
  const int64_t ticket = shared_->begun.load() + 1;
  std::lock_guard lk(sync_mu_);
  if (shared_->ended.load() >= ticket) return;
  RangeLock file(fd_, kSyncs);
  if (!file.held()) sync_failed("locking the sync state", errno);
  if (shared_->ended.load() >= ticket) return;
  // Only the lock holder moves the counters. A process that died between the
  // two left `begun` ahead; numbering from it keeps both growing.
  const int64_t mine = shared_->begun.fetch_add(1) + 1;
  sync_log();
  shared_->ended.store(mine);
}

void SharedState::sync_log() {
  // SQLite removes the log only when the last connection to the cell closes,
  // and this engine's writer keeps one open; a log removed all the same (the
  // cell moved aside, say) is opened again by name.
  struct stat st {};
  if (wal_fd_ >= 0 && (fstat(wal_fd_, &st) != 0 || st.st_nlink == 0)) {
    ::close(wal_fd_);
    wal_fd_ = -1;
  }
  if (wal_fd_ < 0) {
    wal_fd_ = open_high(wal_path_, O_RDONLY);
    if (wal_fd_ < 0) sync_failed("opening " + wal_path_, errno);
  }
  stats().syncs.fetch_add(1, std::memory_order_relaxed);
  if (fdatasync(wal_fd_) != 0) sync_failed("syncing " + wal_path_, errno);
}

}  // namespace tolvin::fdb::embedded
