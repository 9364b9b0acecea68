#include "embedded/shared.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "embedded/stats.hpp"
#include "tolvin/fdb/fdb.hpp"

namespace tolvin::fdb::embedded {

namespace {

// The counters and the commit lock, then the slots of handed-on batches.
constexpr size_t kHeadBytes = 4096;
constexpr int kSlots = 32;
constexpr size_t kSlotBytes = 256u << 10;
constexpr size_t kFileBytes = kHeadBytes + kSlots * kSlotBytes;
// Slot states.
constexpr uint32_t kEmpty = 0;
constexpr uint32_t kPosted = 1;  // left by its owner, waiting for a holder
constexpr uint32_t kTaken = 2;   // in a holder's batch
constexpr uint32_t kDone = 3;    // results in, for the owner to read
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
constexpr off_t kSyncs = SharedState::kSyncByte;  // exclusive while an engine syncs the log
constexpr off_t kSlotLocks = 16;  // exclusive: byte kSlotLocks + i while an engine owns slot i

// A process that dies syncing or holding the commit lock lets go of it
// without waking the others; they look again after this long.
constexpr auto kRecheck = std::chrono::milliseconds(50);
// A sync held this long by another engine is taken for one that will not end
// soon (its process stopped mid-sync: Ctrl-Z, a debugger): a commit waiting
// for it syncs the log itself instead.
constexpr auto kSyncStall = std::chrono::seconds(1);

// F_OFD_SETLK(W) on one byte; false when it is held elsewhere (no wait) or
// fails, with errno telling which.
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

// Futexes on the mapped file, which are shared between processes (not the
// private ones std::atomic::wait uses).
void futex_wait(std::atomic<uint32_t>* word, uint32_t seen, std::chrono::nanoseconds timeout) {
  timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000), static_cast<long>(timeout.count() % 1'000'000'000)};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT32_MAX, nullptr, nullptr, 0);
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
  // Moves on each time a syncer lets go of the sync lock; waiters sleep on it.
  std::atomic<uint32_t> sync_turns;
  // The process holding the commit lock, 0 while nobody does.
  std::atomic<int32_t> holder;
};

struct SharedState::Slot {
  std::atomic<uint32_t> state;
  // Moves on when the batch is done, or the commit lock is let go while it
  // waits to be taken; its owner sleeps on it.
  std::atomic<uint32_t> turns;
  uint32_t count;  // requests in the batch
  uint64_t bytes;  // the encoded batch's size
  int64_t ticket;  // the sync covering the batch; 0: nothing was written
  int32_t errors[kSlotRequests];
  char batch[1];   // up to the slot's end

  static constexpr size_t capacity() { return kSlotBytes - offsetof(Slot, batch); }
};

std::unique_ptr<SharedState> SharedState::open(const std::string& path, std::string wal_path,
                                               const std::function<void()>& first) {
  static_assert(std::atomic<int64_t>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free,
                "the counters are shared between processes");
  static_assert(sizeof(Shared) <= kHeadBytes && std::atomic<uint64_t>::is_always_lock_free);
  int fd = open_high(path, O_RDWR | O_CREAT, 0600);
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
        shared->sync_turns.store(0);
        shared->holder.store(0);
        shared->ready.store(ok ? kReady : 0);
        if (ok && first) first();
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

bool SharedState::alone(const std::function<void()>& change) {
  // Openers take the setup lock first, so none slips in between.
  RangeLock setup(fd_, kSetup);
  if (!setup.held() || !range_lock(fd_, kUsers, F_WRLCK, false)) return false;
  // Back to sharing the file, however `change` ends.
  struct Share {
    int fd;
    ~Share() { range_lock(fd, kUsers, F_RDLCK, false); }
  } share{fd_};
  change();
  return true;
}

SharedState::SharedState(int fd, Shared* shared, std::string wal_path)
    : fd_(fd), shared_(shared), wal_path_(std::move(wal_path)), slot_pid_(getpid()) {}

SharedState::Slot& SharedState::slot(int i) const {
  return *reinterpret_cast<Slot*>(reinterpret_cast<char*>(shared_) + kHeadBytes + static_cast<size_t>(i) * kSlotBytes);
}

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
  // Its holder died: what the lock guards is SQLite's, which recovers itself,
  // and the slots, which after_lock() settles.
  const bool died = rc == EOWNERDEAD;
  if (died) rc = pthread_mutex_consistent(&shared_->commit_mu);
  if (rc == 0) {
    shared_->holder.store(getpid());
    after_lock(died);
    return true;
  }
  if (rc == ETIMEDOUT) return false;
  throw Error(code::io_error, std::string("embedded engine: the commit lock: ") + std::strerror(rc));
}

bool SharedState::try_lock_commits() {
  int rc = pthread_mutex_trylock(&shared_->commit_mu);
  const bool died = rc == EOWNERDEAD;
  if (died) rc = pthread_mutex_consistent(&shared_->commit_mu);
  if (rc == 0) {
    shared_->holder.store(getpid());
    after_lock(died);
    return true;
  }
  if (rc == EBUSY) return false;
  throw Error(code::io_error, std::string("embedded engine: the commit lock: ") + std::strerror(rc));
}

int32_t SharedState::holder() const { return shared_->holder.load(); }

void SharedState::unlock_commits() {
  shared_->holder.store(0);
  pthread_mutex_unlock(&shared_->commit_mu);
  // The owners of batches still waiting try to take the lock themselves.
  for (int i = 0; i < kSlots; ++i)
    if (slot(i).state.load() == kPosted) wake(slot(i));
}

void SharedState::wake(Slot& s) {
  s.turns.fetch_add(1);
  futex_wake_all(&s.turns);
}

void SharedState::after_lock(bool owner_died) {
  if (owner_died)
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = slot(i);
      if (s.state.load() != kTaken) continue;
      for (uint32_t r = 0; r < s.count && r < kSlotRequests; ++r) s.errors[r] = code::commit_unknown_result;
      s.ticket = 0;
      s.state.store(kDone);
      wake(s);
    }
  // The holder that took the batch this engine gave up on has let go since.
  if (stale_ && getpid() == slot_pid_) {
    slot(slot_).state.store(kEmpty);
    stale_ = false;
  }
  if (slot_ >= 0 || getpid() != slot_pid_) return;
  for (int i = 0; i < kSlots; ++i)
    if (range_lock(fd_, kSlotLocks + i, F_WRLCK, false)) {
      // Whatever its last owner left there is nobody's now, and no holder
      // has it taken while this engine holds the lock.
      slot(i).state.store(kEmpty);
      slot_ = i;
      return;
    }
}

bool SharedState::can_hand_on(size_t bytes) const {
  return slot_ >= 0 && !stale_ && bytes <= Slot::capacity() && getpid() == slot_pid_;
}

SharedState::Handed SharedState::hand_on(std::string_view batch, size_t count, Clock::time_point deadline,
                                         Clock::time_point give_up, int* errors, int64_t* ticket) {
  Slot& s = slot(slot_);
  std::memcpy(s.batch, batch.data(), batch.size());
  s.bytes = batch.size();
  s.count = static_cast<uint32_t>(count);
  s.state.store(kPosted);
  auto collect = [&] {
    for (size_t r = 0; r < count; ++r) errors[r] = s.errors[r];
    *ticket = s.ticket;
    s.state.store(kEmpty);
    return Handed::Done;
  };
  for (;;) {
    // Read before looking, so that a holder letting go after the look wakes us.
    const uint32_t turn = s.turns.load();
    if (s.state.load() == kDone) return collect();
    if (try_lock_commits()) {
      // No other holder has the slot now: it is done, or still ours.
      if (s.state.load() == kDone) {
        unlock_commits();
        return collect();
      }
      s.state.store(kEmpty);
      return Handed::Lead;
    }
    auto now = Clock::now();
    uint32_t posted = kPosted;
    if (now >= deadline && s.state.compare_exchange_strong(posted, kEmpty)) return Handed::Expired;
    // A taken batch is waited for past the deadline, as its holder times it
    // out, but not for ever: a holder that stopped may still write it, so
    // the slot stays its own until the commit lock is free again.
    if (now >= give_up && s.state.load() == kTaken) {
      stale_ = true;
      return Handed::Abandoned;
    }
    Clock::duration wait = kRecheck;
    if (now < deadline) wait = std::min<Clock::duration>(wait, deadline - now);
    else if (now < give_up) wait = std::min<Clock::duration>(wait, give_up - now);
    futex_wait(&s.turns, turn, wait);
  }
}

std::vector<SharedState::Taken> SharedState::take_batches(size_t max_requests, size_t max_bytes) {
  std::vector<Taken> out;
  size_t requests = 0, bytes = 0;
  for (int i = 0; i < kSlots && requests < max_requests && bytes < max_bytes; ++i) {
    if (i == slot_) continue;
    Slot& s = slot(i);
    uint32_t posted = kPosted;
    if (!s.state.compare_exchange_strong(posted, kTaken)) continue;
    // A slot's fields come from another process: trust nothing past its end.
    size_t n = std::min<size_t>(s.count, kSlotRequests);
    size_t b = std::min<size_t>(s.bytes, Slot::capacity());
    out.push_back(Taken{i, std::string_view(s.batch, b), n});
    requests += n;
    bytes += b;
  }
  return out;
}

void SharedState::finish(int i, const int* errors, size_t count, int64_t ticket) {
  Slot& s = slot(i);
  for (size_t r = 0; r < count && r < kSlotRequests; ++r) s.errors[r] = errors[r];
  s.ticket = ticket;
  s.state.store(kDone);
  wake(s);
}

int64_t SharedState::next_sync() const { return shared_->begun.load() + 1; }

void SharedState::wait_durable(int64_t ticket) {
  uint32_t seen = shared_->sync_turns.load();
  auto since = Clock::now();
  for (;;) {
    // Read before looking, so that a syncer letting go after the look wakes us.
    const uint32_t turn = shared_->sync_turns.load();
    if (shared_->ended.load() >= ticket) return;
    bool held = false, own = false;
    {
      std::lock_guard lk(sync_mu_);
      own = syncing_;
      if (!syncing_) {
        held = range_lock(fd_, kSyncs, F_WRLCK, false);
        if (!held && errno != EAGAIN && errno != EACCES) sync_failed("locking the sync state", errno);
        syncing_ = held;
      }
    }
    if (!held) {
      if (turn != seen) {
        seen = turn;
        since = Clock::now();
      } else if (!own && Clock::now() - since >= kSyncStall) {
        // Another process's sync has not ended: this commit's frames are
        // made durable by a sync of its own, outside the lock, which leaves
        // the counters to the lock's holder.
        sync_alone();
        return;
      }
      // Someone else syncs: a commit it covers returns as soon as it ends,
      // instead of queueing for the lock behind the sync after it.
      futex_wait(&shared_->sync_turns, turn, kRecheck);
      continue;
    }
    struct Release {
      SharedState* self;
      ~Release() {
        {
          std::lock_guard lk(self->sync_mu_);
          range_lock(self->fd_, kSyncs, F_UNLCK, false);
          self->syncing_ = false;
        }
        self->shared_->sync_turns.fetch_add(1);
        futex_wake_all(&self->shared_->sync_turns);
      }
    } release{this};
    if (shared_->ended.load() >= ticket) return;
    // Only the lock holder moves the counters. A process that died between
    // the two left `begun` ahead; numbering from it keeps both growing.
    const int64_t number = shared_->begun.fetch_add(1) + 1;
    sync_log();
    shared_->ended.store(number);
    return;
  }
}

void SharedState::sync_alone() {
  // A descriptor of its own: this engine's syncer may be using wal_fd_.
  const int fd = open_high(wal_path_, O_RDONLY);
  if (fd < 0) sync_failed("opening " + wal_path_, errno);
  stats().syncs.fetch_add(1, std::memory_order_relaxed);
  const int rc = fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) sync_failed("syncing " + wal_path_, err);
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
