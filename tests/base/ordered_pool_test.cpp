#include "base/ordered_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace zavo::base {
namespace {

TEST(OrderedPool, ResultsComeInTaskOrderAndAThrowingTaskBecomesItsError) {
  std::atomic<int> states{0};
  OrderedPool<int, std::size_t> pool(
      500, 4, 8, [&] { return states++; },
      [](int&, std::size_t i) -> std::size_t {
        if (i % 97 == 5) throw std::runtime_error("task " + std::to_string(i) + " failed");
        if (i % 7 == 0) std::this_thread::yield();
        return i * i;
      });
  for (std::size_t i = 0; i < 500; ++i) {
    auto item = pool.next();
    ASSERT_TRUE(item);
    if (i % 97 == 5) {
      ASSERT_FALSE(*item);
      EXPECT_EQ(item->error(), "task " + std::to_string(i) + " failed");
    } else {
      ASSERT_TRUE(*item);
      EXPECT_EQ(**item, i * i);
    }
  }
  EXPECT_FALSE(pool.next());
  EXPECT_LE(states.load(), 4);  // one state per worker
}

TEST(OrderedPool, AStateThatCannotBeMadeFailsThatWorkersTasksOnly) {
  OrderedPool<int, int> pool(
      3, 1, 1, []() -> int { throw std::runtime_error("no reader"); }, [](int& s, std::size_t) { return s; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.next()->error(), "no reader");
  // Stopping early joins the workers; later calls give nothing.
  OrderedPool<int, int> endless(1'000'000, 4, 4, [] { return 0; }, [](int&, std::size_t) { return 1; });
  EXPECT_TRUE(endless.next());
  endless.stop();
  EXPECT_FALSE(endless.next());
  EXPECT_EQ(worker_count(0, 3), std::min(3u, std::max(1u, std::thread::hardware_concurrency())));
  EXPECT_EQ(worker_count(16, 0), 1u);
}

}  // namespace
}  // namespace zavo::base
