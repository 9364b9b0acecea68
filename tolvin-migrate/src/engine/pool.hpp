#pragma once
// A fixed set of worker threads for the copy's side work (bodies made ready
// for the store, the next batch fetched while one is appended), so that a
// run creates threads by its account concurrency, not by its messages.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvin::migrate {

class WorkerPool {
 public:
  // At most `threads` workers (at least one), started as work first needs them.
  explicit WorkerPool(std::size_t threads);
  // Runs what is queued to its end, then joins the workers.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the call; its result or exception comes through the future. A
  // call must not wait for another call of the pool. A call someone will
  // soon wait on (the next fetch, a commit) goes `first`, before the queued
  // side work.
  template <class F>
  auto submit(F&& f, bool first = false) -> std::future<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto result = task->get_future();
    enqueue([task] { (*task)(); }, first);
    return result;
  }

  // Workers started so far.
  std::size_t started() const;

 private:
  void enqueue(std::function<void()> work, bool first);
  void serve();

  const std::size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace tolvin::migrate
