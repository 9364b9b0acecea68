// The copies' worker pool: results and errors come back through each call's
// future, and no more workers are started than the pool was sized for.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/pool.hpp"

namespace tolvin::migrate {
namespace {

TEST(WorkerPool, ManyCallsRunOnAtMostItsWorkers) {
  WorkerPool pool(3);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::vector<std::future<int>> results;
  for (int i = 0; i < 200; ++i)
    results.push_back(pool.submit([&, i] {
      std::lock_guard lk(mu);
      ran_on.insert(std::this_thread::get_id());
      return i * i;
    }));
  for (int i = 0; i < 200; ++i) EXPECT_EQ(results[static_cast<size_t>(i)].get(), i * i);
  EXPECT_LE(pool.started(), 3u);
  EXPECT_GE(pool.started(), 1u);
  EXPECT_LE(ran_on.size(), 3u);
  EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPool, CallsRunAtOnceUpToItsSize) {
  // Three calls that each wait until all three have started: they only end
  // when the pool runs them side by side.
  WorkerPool pool(3);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < 3; ++i)
    results.push_back(pool.submit([&] {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      return cv.wait_for(lk, std::chrono::seconds(30), [&] { return started == 3; });
    }));
  for (auto& r : results) EXPECT_TRUE(r.get());
  EXPECT_EQ(pool.started(), 3u);
}

TEST(WorkerPool, AnErrorComesBackThroughItsFutureAndTheWorkersGoOn) {
  WorkerPool pool(1);
  auto bad = pool.submit([]() -> int { throw std::runtime_error("body failed"); });
  auto good = pool.submit([] { return 7; });
  try {
    bad.get();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(good.get(), 7);
}

TEST(WorkerPool, QueuedCallsRunBeforeThePoolGoes) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(2);
    for (int i = 0; i < 50; ++i) pool.submit([&] { done.fetch_add(1); });
  }
  EXPECT_EQ(done.load(), 50);
}

TEST(WorkerPool, ACallQueuedFirstRunsBeforeTheSideWorkQueuedEarlier) {
  // One worker, held busy until the queue is filled: what it runs next shows
  // the queue's order.
  WorkerPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<int> order;
  auto hold = pool.submit([&] {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return go; });
  });
  std::vector<std::future<void>> calls;
  for (int i = 1; i <= 3; ++i)
    calls.push_back(pool.submit([&, i] {
      std::lock_guard lk(mu);
      order.push_back(i);
    }));
  calls.push_back(pool.submit(
      [&] {
        std::lock_guard lk(mu);
        order.push_back(0);
      },
      true));
  {
    std::lock_guard lk(mu);
    go = true;
  }
  cv.notify_all();
  EXPECT_TRUE(hold.get());
  for (auto& c : calls) c.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace tolvin::migrate
