/*
 * Tests two parts of the conversion step: the default output path chosen beside an input file, and
 * ShuffledRecords, which hands out a source's fixed-size records in shuffled order. FakeSource
 * stands in for the record reader and counts its reads, so the tests can see how far ahead the
 * stream reads. The stream tests check four things: every record comes out exactly once, progress
 * events arrive every 1,000 records, read errors are dropped but kept for later, and cancelling
 * through the shared flag table stops the stream.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "convert/paths.hpp"
#include "convert/shuffled_records.hpp"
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
  // Comparing `native()` compares the path as the plain string it was built from, and the input is
  // printed with any failure.
  for (const auto& [input, output] : cases) EXPECT_EQ(default_output_path(input).native(), output) << input;
}

// A source of 8-byte records holding their number, with read errors where the number is kBad.
constexpr std::uint64_t kBad = ~std::uint64_t{0};
// The record handed out is a span over `current`, so it is only valid until the next call. `reads`
// counts every item taken, including failed ones. kBad is all ones, a number no test source
// reaches.
struct FakeSource {
  std::deque<std::uint64_t> items;
  std::size_t reads = 0;
  std::uint64_t current = 0;
  std::optional<las::Result<std::span<const std::uint8_t>>> next() {
    if (items.empty()) return std::nullopt;
    ++reads;
    current = items.front();
    items.pop_front();
    if (current == kBad) return las::Result<std::span<const std::uint8_t>>(las::fail("bad record"));
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&current), sizeof current);
  }
};

// Records hold 0 to n-1 in order, so a sorted drain must equal that sequence.
FakeSource source_of(std::size_t n) {
  FakeSource s;
  for (std::size_t i = 0; i < n; ++i) s.items.push_back(i);
  return s;
}

using Stream = ShuffledRecords<FakeSource>;

// Each record is 8 bytes, and the file name "f.las" is what appears in the events' "file" field.
// `count` is the announced total that percentages are taken against.
Stream stream_of(events::AppHandle app, std::string key, FakeSource& source, std::uint64_t count) {
  return Stream(std::move(app), std::move(key), source, sizeof(std::uint64_t), "f.las", count);
}

std::optional<std::uint64_t> next_of(Stream& stream) {
  std::uint64_t v;
  // `next` fills exactly 8 bytes into `v` and returns false once the stream has ended.
  if (!stream.next(reinterpret_cast<std::uint8_t*>(&v))) return std::nullopt;
  return v;
}

std::vector<std::uint64_t> drain(Stream& stream) {
  std::vector<std::uint64_t> xs;
  while (auto v = next_of(stream)) xs.push_back(*v);
  EXPECT_FALSE(next_of(stream));  // ended stays ended
  return xs;
}

TEST(ShuffledRecords, HandsOutEveryPointOnceAndReportsEveryStep) {
  auto sink = std::make_shared<events::RecordingSink>();
  auto source = source_of(150'000);
  auto stream = stream_of(events::AppHandle(sink), "shuffle-all", source, 150'000);
  auto xs = drain(stream);
  ASSERT_EQ(xs.size(), 150'000u);
  // An unsorted result shows the order really changed; sorting and comparing with 0 to n-1 then
  // proves each record came out exactly once.
  EXPECT_FALSE(std::is_sorted(xs.begin(), xs.end()));
  std::sort(xs.begin(), xs.end());
  for (std::size_t i = 0; i < xs.size(); ++i) ASSERT_EQ(xs[i], i);

  auto events = sink->events();
  // 150,000 records at one event per 1,000 gives 150 events; the tests expect percentages from 15
  // at the first event up to 95 at the last.
  ASSERT_EQ(events.size(), 150u);  // every 1,000 points
  EXPECT_EQ(
      events.front().payload.dump(),
      R"({"file":"f.las","percent":15,"pointsProcessed":1000,"totalPoints":150000,"status":"converting","message":"Writing COPC..."})");
  EXPECT_EQ(events.back().payload["percent"], 95);
}

TEST(ShuffledRecords, SmallSourcesAreBufferedWholeAndReadErrorsDroppedButKept) {
  auto sink = std::make_shared<events::RecordingSink>();
  auto source = source_of(500);
  source.items[7] = kBad;  // a read error
  auto stream = stream_of(events::AppHandle(sink), "shuffle-small", source, 500);
  // No error is reported before the first record has been asked for.
  EXPECT_EQ(stream.read_error(), std::nullopt);
  ASSERT_TRUE(next_of(stream));
  EXPECT_EQ(source.reads, 500u);  // everything buffered before the first point leaves
  auto rest = drain(stream);
  EXPECT_EQ(rest.size(), 498u);
  EXPECT_EQ(stream.read_error(), "bad record");  // for the stage's warning
  EXPECT_TRUE(sink->events().empty());  // step 1,000 never reached
}

TEST(ShuffledRecords, MoreSourcePointsThanAnnouncedStillPassAndPercentStaysCapped) {
  auto sink = std::make_shared<events::RecordingSink>();
  auto source = source_of(3000);
  // The announced count of 1,000 is a third of the real 3,000, so all three events land at or past
  // the total and must all show the cap of 95.
  auto stream = stream_of(events::AppHandle(sink), "shuffle-more", source, 1000);
  EXPECT_EQ(drain(stream).size(), 3000u);
  for (const auto& e : sink->events()) EXPECT_EQ(e.payload["percent"], 95);
}

TEST(ShuffledRecords, CancelEndsTheStreamAtOnce) {
  auto source = source_of(200'000);
  const std::string key = "shuffle-cancel";
  auto sink = std::make_shared<events::RecordingSink>();
  auto stream = stream_of(events::AppHandle(sink), key, source, 200'000);
  // The flag is entered under the stream's key before reading begins and removed at the end, so no
  // other test sees it.
  conversion_cancel_flags().set(key, false);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(next_of(stream));
  conversion_cancel_flags().set(key, true);
  auto reads = source.reads;
  EXPECT_FALSE(next_of(stream));
  EXPECT_FALSE(next_of(stream));
  EXPECT_EQ(source.reads, reads + 1);  // the one item read after the flag, then nothing
  conversion_cancel_flags().remove(key);
}

}  // namespace
}  // namespace zavo::convert
