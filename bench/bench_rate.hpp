#pragma once
// Operations per second of an operation run on a number of threads for a
// while: op(thread, i) is called with each thread's own count.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tolvin::bench {

template <class Op>
double rate(int threads, double seconds, Op op) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) op(t, n++);
      done += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : pool) th.join();
  return static_cast<double>(done.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace tolvin::bench
