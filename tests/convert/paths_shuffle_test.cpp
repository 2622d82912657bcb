#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "convert/paths.hpp"
#include "convert/shuffled_points.hpp"
#include "support/test_support.hpp"

namespace zavo::convert {
namespace {

TEST(Paths, DefaultOutputBesideTheInput) {
  const std::pair<const char*, const char*> cases[] = {
      {"/data/scan.las", "/data/scan.copc.laz"},
      {"/data/scan.copc.las", "/data/scan.copc.laz"},
      {"/data/scan.COPC.las", "/data/scan.COPC.copc.laz"},  // only this letter case is removed
      {"/data/a.copc.copc.las", "/data/a.copc.copc.laz"},   // one ending only
      {"scan.las", "scan.copc.laz"},                        // working folder
      {"/data/.las", "/data/.las.copc.laz"},                // a leading dot starts no extension
      {"/data/x.copc.laz", "/data/x.copc.laz"},             // names the input: guarded by the job
      {"/data/noext", "/data/noext.copc.laz"},
      {"/", "/.copc.laz"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(default_output_path(input).native(), output) << input;
}

TEST(Paths, SameFileSeesThroughLinksAndIgnoresMissingFiles) {
  test::TempDir dir;
  test::write_bytes(dir / "a.las", {1, 2, 3});
  std::filesystem::create_symlink(dir / "a.las", dir / "link.las");
  EXPECT_TRUE(same_file(dir / "a.las", dir / "link.las"));
  EXPECT_TRUE(same_file(dir / "a.las", dir.path() / "." / "a.las"));
  EXPECT_FALSE(same_file(dir / "a.las", dir / "b.las"));
}

// A source of points with read errors where x is negative.
struct FakeSource {
  std::deque<las::LasPoint> items;
  std::size_t reads = 0;
  std::optional<las::Result<las::LasPoint>> next() {
    if (items.empty()) return std::nullopt;
    ++reads;
    auto p = items.front();
    items.pop_front();
    if (p.x < 0) return las::Result<las::LasPoint>(las::fail("bad record"));
    return las::Result<las::LasPoint>(p);
  }
};

FakeSource source_of(std::size_t n) {
  FakeSource s;
  for (std::size_t i = 0; i < n; ++i) {
    las::LasPoint p;
    p.x = static_cast<double>(i);
    s.items.push_back(p);
  }
  return s;
}

std::vector<double> drain(ShuffledPoints<FakeSource>& stream) {
  std::vector<double> xs;
  while (auto p = stream.next()) xs.push_back(p->x);
  EXPECT_FALSE(stream.next());  // ended stays ended
  return xs;
}

TEST(ShuffledPoints, HandsOutEveryPointOnceAndReportsEveryStep) {
  auto sink = std::make_shared<events::RecordingSink>();
  auto source = source_of(150'000);
  ShuffledPoints<FakeSource> stream(events::AppHandle(sink), "shuffle-all", source, "f.las", 150'000);
  auto xs = drain(stream);
  ASSERT_EQ(xs.size(), 150'000u);
  EXPECT_FALSE(std::is_sorted(xs.begin(), xs.end()));
  std::sort(xs.begin(), xs.end());
  for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(xs[i], static_cast<double>(i));

  auto events = sink->events();
  ASSERT_EQ(events.size(), 150u);  // every 1,000 points
  EXPECT_EQ(
      events.front().payload.dump(),
      R"({"file":"f.las","percent":15,"pointsProcessed":1000,"totalPoints":150000,"status":"converting","message":"Writing COPC..."})");
  EXPECT_EQ(events.back().payload["percent"], 95);
}

TEST(ShuffledPoints, SmallSourcesAreBufferedWholeAndReadErrorsDroppedButKept) {
  auto sink = std::make_shared<events::RecordingSink>();
  auto source = source_of(500);
  source.items[7].x = -1;  // a read error
  ShuffledPoints<FakeSource> stream(events::AppHandle(sink), "shuffle-small", source, "f.las", 500);
  EXPECT_EQ(stream.read_error(), std::nullopt);
  ASSERT_TRUE(stream.next());
  EXPECT_EQ(source.reads, 500u);  // everything buffered before the first point leaves
  auto rest = drain(stream);
  EXPECT_EQ(rest.size(), 498u);
  EXPECT_EQ(stream.read_error(), "bad record");  // for the stage's warning
  EXPECT_TRUE(sink->events().empty());  // step 1,000 never reached
}

TEST(ShuffledPoints, MoreSourcePointsThanAnnouncedStillPassAndPercentStaysCapped) {
  auto sink = std::make_shared<events::RecordingSink>();
  auto source = source_of(3000);
  ShuffledPoints<FakeSource> stream(events::AppHandle(sink), "shuffle-more", source, "f.las", 1000);
  EXPECT_EQ(drain(stream).size(), 3000u);
  for (const auto& e : sink->events()) EXPECT_EQ(e.payload["percent"], 95);
}

TEST(ShuffledPoints, CancelEndsTheStreamAtOnce) {
  auto source = source_of(200'000);
  const std::string key = "shuffle-cancel";
  auto sink = std::make_shared<events::RecordingSink>();
  ShuffledPoints<FakeSource> stream(events::AppHandle(sink), key, source, "f.las", 200'000);
  conversion_cancel_flags().set(key, false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(stream.next());
  conversion_cancel_flags().set(key, true);
  auto reads = source.reads;
  EXPECT_FALSE(stream.next());
  EXPECT_FALSE(stream.next());
  EXPECT_EQ(source.reads, reads + 1);  // the one item read after the flag, then nothing
  conversion_cancel_flags().remove(key);
}

}  // namespace
}  // namespace zavo::convert
