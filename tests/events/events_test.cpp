/*
 * Tests a map of cancel flags keyed by text and a handle that sends events to a sink. The map
 * tests cover several cases: keys must match exactly, a later set replaces an earlier one, and a
 * poisoned map refuses changes and reads every key as not cancelled. They also check that separate
 * maps stay independent and that several threads can use one map at once. The handle tests check
 * that an event reaches the sink with its payload's member order kept, and that a failing sink, a
 * throwing sink or a missing sink each come back as a failed result.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "events/app_handle.hpp"
#include "events/cancel_flags.hpp"

namespace zavo::events {
namespace {

TEST(CancelFlagMap, KeysAreExactTextsAndLaterSetsReplaceEarlierOnes) {
  CancelFlagMap flags;
  EXPECT_FALSE(flags.is_cancelled("C:\\data\\scan.las"));  // no entry
  ASSERT_TRUE(flags.set("C:\\data\\scan.las", true));
  EXPECT_TRUE(flags.is_cancelled("C:\\data\\scan.las"));
  // A key that differs only in letter case or in its path separators is a different key, so no
  // path normalisation takes place.
  EXPECT_FALSE(flags.is_cancelled("c:\\data\\scan.las"));
  EXPECT_FALSE(flags.is_cancelled("C:/data/scan.las"));
  ASSERT_TRUE(flags.set("C:\\data\\scan.las", false));  // a cancel recorded before the job starts is lost
  EXPECT_FALSE(flags.is_cancelled("C:\\data\\scan.las"));
  ASSERT_TRUE(flags.set("C:\\data\\scan.las", true));
  ASSERT_TRUE(flags.remove("C:\\data\\scan.las"));
  EXPECT_FALSE(flags.is_cancelled("C:\\data\\scan.las"));
  // Removing a key that was never set still reports success.
  EXPECT_TRUE(flags.remove("never set"));
}

TEST(CancelFlagMap, UnusableMapReadsNotCancelledAndRefusesChanges) {
  CancelFlagMap flags;
  ASSERT_TRUE(flags.set("a.las", true));
  flags.poison();
  EXPECT_FALSE(flags.usable());
  // Once poisoned, the map reads even a key that was set to true as not cancelled.
  EXPECT_FALSE(flags.is_cancelled("a.las"));
  EXPECT_FALSE(flags.set("b.las", true));
  EXPECT_FALSE(flags.remove("a.las"));
  EXPECT_FALSE(flags.is_cancelled("b.las"));
}

TEST(CancelFlagMap, SeparateMapsNeverShareRequests) {
  CancelFlagMap conversions, classifications;
  conversions.set("same.las", true);
  EXPECT_FALSE(classifications.is_cancelled("same.las"));
}

TEST(CancelFlagMap, ConcurrentUseIsSafe) {
  CancelFlagMap flags;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&flags, t] {
      const std::string key = "job" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        // Each thread flips its own key on every pass and also reads job0, which thread 0 writes,
        // so reads and writes on one key overlap across threads.
        flags.set(key, i % 2 == 0);
        (void)flags.is_cancelled(key);
        (void)flags.is_cancelled("job0");
      }
      flags.remove(key);
    });
  }
  // Destroying the jthreads joins them, so the checks below run only after every worker has
  // removed its key.
  threads.clear();
  for (int t = 0; t < 4; ++t) EXPECT_FALSE(flags.is_cancelled("job" + std::to_string(t)));
}

// Throws instead of returning an error, so the handle has to catch the exception itself to turn it
// into a failed result.
class ThrowingSink : public EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const Payload&) override {
    throw std::runtime_error("boom");
  }
};

TEST(AppHandle, DeliversToTheSinkAndTurnsEveryFailureIntoAValue) {
  auto sink = std::make_shared<RecordingSink>();
  AppHandle app(sink);
  Payload payload = {{"b", 1}, {"a", 2}};
  ASSERT_TRUE(app.emit("x-progress", payload));
  ASSERT_EQ(sink->events().size(), 1u);
  EXPECT_EQ(sink->events()[0].name, "x-progress");
  EXPECT_EQ(sink->events()[0].payload.dump(), R"({"b":1,"a":2})");  // member order kept

  sink->set_failing(true);
  EXPECT_FALSE(app.emit("x-progress", payload));
  // A failed emit adds nothing to the recorded events.
  EXPECT_EQ(sink->events().size(), 1u);

  // A handle over a throwing sink and a default-built handle with no sink both return a failed
  // result from emit.
  EXPECT_FALSE(AppHandle(std::make_shared<ThrowingSink>()).emit("x", payload));
  EXPECT_FALSE(AppHandle().emit("x", payload));
}

}  // namespace
}  // namespace zavo::events
