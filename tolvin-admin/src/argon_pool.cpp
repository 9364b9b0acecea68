/*
 * Runs jobs on a fixed set of detached worker threads that share one mutex-guarded queue. The
 * first submit starts the pool, sized by the setting or else the processor count, and each submit
 * adds a job and wakes one worker.
 */
#include "tolvin/admin/argon_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tolvin/core/settings.hpp"

namespace tolvin::admin::argon_pool {

// Prefers the processors this process may run on, which can be fewer than the machine has. The
// fallback may return 0, meaning unknown.
std::size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::thread::hardware_concurrency();
}

std::size_t worker_count(std::optional<std::string_view> setting, std::size_t available) {
  // A setting that does not parse is ignored in favour of the processor count, and an unknown
  // count of 0 becomes 4, so the default is never zero.
  if (setting)
    if (auto n = core::settings::parse(core::settings::kArgon2Threads, *setting)) return static_cast<std::size_t>(*n);
  return available > 0 ? available : 4;
}

namespace detail {
namespace {

struct Pool {
  std::mutex mu;
  std::condition_variable ready;
  std::vector<std::unique_ptr<Job>> queue;  // served newest first

  [[noreturn]] void work() {
    for (;;) {
      std::unique_ptr<Job> job;
      {
        std::unique_lock lock(mu);
        // The predicate is tested under the lock before sleeping, so a job queued before this
        // worker waits is not missed, and a spurious wake-up just waits again.
        ready.wait(lock, [&] { return !queue.empty(); });
        job = std::move(queue.back());
        queue.pop_back();
      }
      // Running unlocked lets the other workers take jobs meanwhile. An exception that escaped run
      // would end the process, since nothing here catches it.
      job->run();  // outside the lock
    }
  }
};

Pool* start() {
  // Computed without the setting, because it serves as the default that the settings lookup falls
  // back to.
  const std::size_t processors = worker_count(std::nullopt, available_processors());
  const auto count = static_cast<std::size_t>(core::settings::number(
      core::settings::kArgon2Threads, processors, "the processor count (" + std::to_string(processors) + ")"));
  // Never freed: the workers run until the process ends.
  auto* pool = new Pool;
  for (std::size_t i = 0; i < count; ++i) {
    try {
      std::thread t([pool] { pool->work(); });
      std::string name = "argon2-" + std::to_string(i);
      // Linux allows 15 characters plus the terminator; "argon2-" takes 7, which leaves room for 8
      // digits.
      name.resize(std::min<std::size_t>(name.size(), 15));  // the kernel's limit
      pthread_setname_np(t.native_handle(), name.c_str());
      t.detach();
    } catch (const std::system_error&) {
      throw std::runtime_error("spawn argon2 worker");
    }
  }
  return pool;
}

}  // namespace

void submit(std::unique_ptr<Job> job) {
  static Pool* const pool = start();  // concurrent first callers wait for this one start
  {
    std::lock_guard lock(pool->mu);
    pool->queue.push_back(std::move(job));
  }
  // Notifying after the lock is released spares the woken worker from blocking on it at once.
  pool->ready.notify_one();
}

}  // namespace detail
}  // namespace tolvin::admin::argon_pool
