#pragma once
// The fixed pool of threads that runs the expensive password hashes, so that
// their memory and processor time stay bounded and off the callers' threads.
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tolvin::admin::argon_pool {

// Processors this process may run on (affinity mask, then the system's count);
// 0 when neither can be determined.
std::size_t available_processors();

// The worker count for a TOLVIN_ARGON2_THREADS value (nullopt: unset): a
// whole number from 1 to 1024 as given (white space and one "+" allowed),
// else `available`, else 4 when `available` is 0. The pool reads the setting
// through the settings reader, which warns about a value it cannot use.
std::size_t worker_count(std::optional<std::string_view> setting, std::size_t available);

namespace detail {

struct Job {
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
};

// Starts the pool on first use (once per process; the count is read from the
// environment then) and queues the job. Throws std::runtime_error
// "spawn argon2 worker" when a worker thread cannot be started.
void submit(std::unique_ptr<Job> job);

template <class F, class T>
struct Task final : Job {
  F fn;
  std::promise<T> done;
  explicit Task(F f) : fn(std::move(f)) {}
  void run() noexcept override {
    try {
      if constexpr (std::is_void_v<T>) {
        fn();
        done.set_value();
      } else {
        done.set_value(fn());
      }
    } catch (...) {
      // The caller gets the failure; the worker stays in the pool.
      done.set_exception(std::current_exception());
    }
  }
};

}  // namespace detail

// Runs the job on a pool worker and blocks until its result (or exception)
// comes back. Must not be called where blocking is forbidden. A job dropped
// without a result throws std::logic_error "argon2 pool worker vanished".
template <class F>
std::invoke_result_t<F&> run(F job) {
  using T = std::invoke_result_t<F&>;
  auto task = std::make_unique<detail::Task<F, T>>(std::move(job));
  std::future<T> result = task->done.get_future();
  detail::submit(std::move(task));
  try {
    return result.get();
  } catch (const std::future_error& e) {
    if (e.code() == std::future_errc::broken_promise) throw std::logic_error("argon2 pool worker vanished");
    throw;
  }
}

}  // namespace tolvin::admin::argon_pool
