#include "engine/pool.hpp"

#include <algorithm>

namespace tolvin::migrate {

WorkerPool::WorkerPool(std::size_t threads) : max_(std::max<std::size_t>(threads, 1)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

std::size_t WorkerPool::started() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void WorkerPool::enqueue(std::function<void()> work, bool first) {
  std::lock_guard lk(mu_);
  if (first) queue_.push_front(std::move(work));
  else queue_.push_back(std::move(work));
  // A worker more only while every one started is busy.
  if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { serve(); });
  else cv_.notify_one();
}

void WorkerPool::serve() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopped, nothing left
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    work();  // a packaged task: its exception goes to its future
    lk.lock();
  }
}

}  // namespace tolvin::migrate
