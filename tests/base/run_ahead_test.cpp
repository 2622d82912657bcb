/*
 * Tests RunAhead, which draws points from a producer ahead of the consumer and hands them out in
 * order through next until the producer returns nullopt. The tests cover the end of input, a
 * producer that throws, and stop on a producer that never ends. In each case, failure() tells a
 * clean end from one with a reason.
 */
#include "base/run_ahead.hpp"
#include "las/point.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace zavo::base {
namespace {

las::LasPoint numbered(std::uint64_t i) {
  las::LasPoint p;
  p.x = static_cast<double>(i);
  // Varying sizes: a recycled batch must not hand out storage left from an earlier point.
  p.extra_bytes.assign(i % 5, static_cast<std::uint8_t>(i));
  return p;
}

TEST(RunAhead, GivesEveryPointInOrderAcrossRecycledBatches) {
  // The totals cover nothing, a single point, and one below, at and one past the 64 that the
  // test's own comment calls the batch, plus a long run.
  for (std::uint64_t total : {0ull, 1ull, 63ull, 64ull, 65ull, 5000ull}) {
    std::uint64_t made = 0;
    RunAhead ahead(
        [&]() -> std::optional<las::LasPoint> {
          if (made == total) return std::nullopt;
          return numbered(made++);
        },
        64, 2);
    std::uint64_t seen = 0;
    while (auto p = ahead.next()) {
      ASSERT_EQ(*p, numbered(seen)) << total;
      ++seen;
    }
    EXPECT_EQ(seen, total);
    EXPECT_FALSE(ahead.next());
    ahead.stop();
    EXPECT_FALSE(ahead.failure());
  }
}

TEST(RunAhead, AFailingStreamEndsWithItsReason) {
  std::uint64_t made = 0;
  RunAhead ahead(
      [&]() -> std::optional<las::LasPoint> {
        // The throw comes at point 100, inside the second group of 64 (64..127). Only the first 64
        // come out, and failure() keeps a message naming bad_alloc.
        if (made == 100) throw std::bad_alloc();
        return numbered(made++);
      },
      64, 2);
  std::uint64_t seen = 0;
  while (ahead.next()) ++seen;
  ahead.stop();
  EXPECT_EQ(seen, 64u);  // the full batch; the broken one is not handed out
  ASSERT_TRUE(ahead.failure());
  EXPECT_NE(ahead.failure()->find("bad_alloc"), std::string::npos);
}

TEST(RunAhead, StopEndsAnEndlessStream) {
  std::uint64_t made = 0;
  RunAhead ahead([&]() -> std::optional<las::LasPoint> { return numbered(made++); }, 16, 2);
  // The producer never returns nullopt, so only stop ends the stream, and failure() stays empty.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ahead.next());
  ahead.stop();
  EXPECT_FALSE(ahead.next());
  EXPECT_FALSE(ahead.failure());
}

}  // namespace
}  // namespace zavo::base
