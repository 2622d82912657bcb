/*
 * Tests OrderedPool, built from a worker count, a factory for per-worker state and a job function
 * taking that state and an input. submit queues an input, take hands back an expected value,
 * either the job's result or the text of what it threw, in submit order, and pending counts inputs
 * submitted but not yet taken. It also covers a failing state factory, a pool of zero workers
 * running jobs on the caller's thread, stop with queued work, and worker_count's clamping.
 */
#include "base/ordered_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>

namespace zavo::base {
namespace {

// With 4 workers and up to 8 jobs in flight, jobs finish out of order, yet take must still return
// i*i for input i. Inputs 5, 102, ... throw runtime_error and inputs 7, 96, ... throw bad_alloc;
// the job and the checks test the 97 rule first, in the same order.
TEST(OrderedPool, ResultsComeInSubmitOrderAndWhatAJobThrowsBecomesItsError) {
  std::atomic<int> states{0};
  OrderedPool<std::size_t, std::size_t, int> pool(
      4, [&] { return states++; },
      [](int&, std::size_t& i) -> std::size_t {
        if (i % 97 == 5) throw std::runtime_error("job " + std::to_string(i) + " failed");
        if (i % 89 == 7) throw std::bad_alloc();
        if (i % 7 == 0) std::this_thread::yield();
        return i * i;
      });
  std::size_t next = 0;
  for (std::size_t i = 0; i < 500; ++i) {
    while (next < 500 && pool.pending() < 8) pool.submit(next++);
    auto item = pool.take();
    if (i % 97 == 5) {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error(), "job " + std::to_string(i) + " failed");
    } else if (i % 89 == 7) {
      ASSERT_FALSE(item);
      EXPECT_EQ(item.error(), std::bad_alloc().what());
    } else {
      ASSERT_TRUE(item);
      EXPECT_EQ(*item, i * i);
    }
  }
  EXPECT_EQ(pool.pending(), 0u);
  // The state factory ran at most once per worker.
  EXPECT_LE(states.load(), 4);  // one state per worker
}

TEST(OrderedPool, StatesThatCannotBeMadeAndAPoolWithoutWorkers) {
  // The only worker's state cannot be made, so every job fails with the factory's message instead
  // of running.
  OrderedPool<int, int, int> broken(1, []() -> int { throw std::runtime_error("no reader"); }, [](int& s, int&) { return s; });
  for (int i = 0; i < 3; ++i) broken.submit(i);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(broken.take().error(), "no reader");

  // Without a worker (none could be started) the jobs run on the caller's thread, in order.
  const auto caller = std::this_thread::get_id();
  OrderedPool<int, int> inline_pool(0, [] { return std::monostate{}; }, [&](std::monostate&, int& i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    if (i == 1) throw std::runtime_error("one");
    return i * 10;
  });
  EXPECT_EQ(inline_pool.workers(), 0u);
  for (int i = 0; i < 3; ++i) inline_pool.submit(i);
  EXPECT_EQ(*inline_pool.take(), 0);
  EXPECT_EQ(inline_pool.take().error(), "one");
  EXPECT_EQ(*inline_pool.take(), 20);

  // Stopping drops what has not started and joins the workers.
  OrderedPool<int, int> many(4, [] { return std::monostate{}; }, [](std::monostate&, int&) { return 1; });
  for (int i = 0; i < 10000; ++i) many.submit(i);
  EXPECT_TRUE(many.take());
  many.stop();
  // From the asserts, worker_count(0, 3) is hardware_concurrency clamped to between 1 and 3, (16,
  // 0) still gives 1, and (2, 100) gives 2.
  EXPECT_EQ(worker_count(0, 3), std::min(3u, std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(worker_count(16, 0), 1u);
  EXPECT_EQ(worker_count(2, 100), 2u);
}

}  // namespace
}  // namespace zavo::base
