/*
 * Tests CopcWriter end to end against files in a temporary directory: node-size limits, refused
 * names, bounds and CRS, and the byte layout of a finished file. It also covers greedy and
 * stochastic placement, skipped or mismatched points, raw record blocks, stop requests, I/O
 * failure and finishing on destruction. Most tests write and then read the result back with
 * CopcReader, through its header or every point via read_all_count. write's count argument sets
 * how many leading points go stochastically, since 0 means greedy throughout.
 */
#include "copc/writer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "copc/reader.hpp"
#include "fixtures.hpp"
#include "las/file_io.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

using testing::make_header;
using testing::make_point;
using testing::random_points;
using testing::source_of;

// Builds a writer over an 8192-byte buffered FileWriter, turning a creation failure into an I/O
// CopcError. Node sizes default to the pair -1, -1, which the tests relying on it expect create to
// accept.
Result<CopcWriter> writer_at(const std::filesystem::path& path, const las::LasHeader& h,
                             std::int32_t min_size = -1, std::int32_t max_size = -1) {
  auto file = io::FileWriter::create(path, 8192);
  if (!file) return fail(CopcError::io(file.error().message));
  return CopcWriter::create(std::move(*file), h, min_size, max_size);
}

// Copies sizeof(T) bytes from the offset in host order, which matches the little-endian LAS fields
// on a little-endian host.
template <class T>
T le(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Counts every point at all levels and bounds. Open and iteration errors fail the test, and a
// failed open returns 0.
std::uint64_t read_all_count(const std::filesystem::path& path) {
  auto reader = CopcReader::open(path);
  EXPECT_TRUE(reader) << reader.error().message;
  if (!reader) return 0;
  auto it = reader->points(LodSelection::all(), BoundsSelection::all());
  EXPECT_TRUE(it);
  std::uint64_t n = 0;
  while (auto p = it->next()) {
    EXPECT_TRUE(*p) << p->error().message;
    ++n;
  }
  return n;
}

TEST(CopcWriter, NodeSizes) {
  test::TempDir dir;
  const auto h = make_header();
  auto defaults = writer_at(dir / "a.copc.laz", h, 0, 0);
  ASSERT_TRUE(defaults) << defaults.error().message;
  // A pair of zeros selects the defaults 256 and 8192.
  EXPECT_EQ(defaults->min_node_size(), 256);
  EXPECT_EQ(defaults->max_node_size(), 8192);
  EXPECT_TRUE(writer_at(dir / "b.copc.laz", h, 1, 2));
  // The refused pairs are equal sizes, a minimum above the maximum, and a negative minimum with a
  // set maximum.
  for (auto [lo, hi] : {std::pair{8192, 8192}, std::pair{300, 200}, std::pair{-1, 100}}) {
    auto w = writer_at(dir / "c.copc.laz", h, lo, hi);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, CopcErrorKind::InvalidNodeSize);
  }
}

TEST(CopcWriter, RefusesPathsAndBoundsItCannotWrite) {
  test::TempDir dir;
  // A wrong name is refused before anything is created on disk.
  for (const char* name : {"out.laz", "out.copc", "copc.laz", ".copc.laz"}) {
    auto w = CopcWriter::from_path(dir / name, make_header());
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().kind, CopcErrorKind::WrongCopcExtension);
    EXPECT_FALSE(std::filesystem::exists(dir / name));
  }
  auto flat = make_header(6, {10, 10, 0});
  // The zero-height z range is not normal bounds, but the file was already created, so it is left
  // behind empty.
  flat.bounds.min.z = 5, flat.bounds.max.z = 5;
  auto w = CopcWriter::from_path(dir / "flat.copc.laz", flat);
  ASSERT_FALSE(w);
  EXPECT_EQ(
      w.error().message,
      "the bounds in the passed in header is not normal: Bounds { min: Vector { x: 0.0, y: 0.0, z: 5.0 }, "
      "max: Vector { x: 10.0, y: 10.0, z: 5.0 } }");
  EXPECT_EQ(std::filesystem::file_size(dir / "flat.copc.laz"), 0u);
  auto inverted = make_header();
  std::swap(inverted.bounds.min.x, inverted.bounds.max.x);
  // Swapped x bounds are accepted, unlike a zero-width axis.
  EXPECT_TRUE(CopcWriter::from_path(dir / "inv.copc.laz", inverted));
}

TEST(CopcWriter, NoCoordinateSystemLeavesAnEmptyFile) {
  test::TempDir dir;
  auto h = make_header();
  // make_header's VLRs carry the CRS record. Without them the writer refuses after the file
  // exists, leaving it empty.
  h.vlrs.clear();
  auto w = CopcWriter::from_path(dir / "x.copc.laz", h);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, CopcErrorKind::InvalidCrs);
  EXPECT_EQ(w.error().message, "The header does not contain any CRS VLRs");
  EXPECT_EQ(std::filesystem::file_size(dir / "x.copc.laz"), 0u);
}

TEST(CopcWriter, FileLayout) {
  test::TempDir dir;
  const auto path = dir / "layout.copc.laz";
  auto h = make_header(7, {147, 147, 147});
  h.global_encoding = 1;
  h.evlrs.push_back(las::Vlr{"keep", 5, "kept evlr", {9, 9, 9}});
  // Nodes of 2 to 64 points force many chunks for 3000 points.
  auto w = writer_at(path, h, 2, 64);
  ASSERT_TRUE(w) << w.error().message;
  auto points = random_points(h, 3000, 147);
  // Extreme GPS times let copc_info's minimum and maximum be checked.
  points[0].gps_time = -7.5;
  points[1].gps_time = 1e9;
  ASSERT_TRUE(w->write(source_of(points), 100));
  const auto entries = w->entries();
  const CopcInfo info = w->copc_info();
  ASSERT_GE(entries.size(), 5u);

  // The offsets are LAS 1.4 header fields: 6 global encoding, 24 and 25 version, 94 header size,
  // 96 point data offset, 104 and 105 format and record length, 107 legacy count, 235 and 243
  // first EVLR offset and count, 247 and 255 point count and first returns.
  const auto b = test::read_bytes(path);
  ASSERT_EQ(std::string(b.begin(), b.begin() + 4), "LASF");
  EXPECT_EQ(le<std::uint16_t>(b, 6), 17);  // GPS time type + WKT
  EXPECT_EQ(b[24], 1);
  EXPECT_EQ(b[25], 4);
  EXPECT_EQ(le<std::uint16_t>(b, 94), 375);
  // 135 is format 7 plus the 0x80 compressed flag.
  EXPECT_EQ(b[104], 135);
  EXPECT_EQ(le<std::uint16_t>(b, 105), 36);
  EXPECT_EQ(le<std::uint32_t>(b, 107), 3000u);
  EXPECT_EQ(le<std::uint64_t>(b, 247), 3000u);
  EXPECT_EQ(le<std::uint64_t>(b, 255), 3000u);  // all first returns
  EXPECT_EQ(le<std::uint32_t>(b, 243), 2u);     // hierarchy + kept EVLR
  // COPC info first, LAZ record second.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[377])), "copc");
  // A VLR header is 54 bytes, with the record id at +18 and the data length at +20. So the 160
  // COPC info bytes start at 375 + 54 = 429, and the LAZ VLR starts at 429 + 160 = 589.
  EXPECT_EQ(le<std::uint16_t>(b, 375 + 18), 1);
  EXPECT_EQ(le<std::uint16_t>(b, 375 + 20), 160);
  EXPECT_EQ(CopcInfo::from_bytes({b.data() + 429, 160}), info);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[591])), "laszip encoded");
  EXPECT_EQ(le<std::uint16_t>(b, 589 + 18), 22204);

  EXPECT_EQ(info.spacing, 1.0);  // half size 73.5
  EXPECT_EQ(info.gpstime_minimum, -7.5);
  EXPECT_EQ(info.gpstime_maximum, 1e9);

  // Point data opens with an 8-byte offset to the chunk table, so the first chunk starts at
  // point_data + 8 and the table follows the furthest chunk end.
  const std::uint32_t point_data = le<std::uint32_t>(b, 96);
  const std::uint64_t table_offset = le<std::uint64_t>(b, point_data);
  const auto& last = entries.back();
  std::uint64_t chunks_end = 0;
  for (const auto& e : entries)
    chunks_end = std::max(chunks_end, e.offset + static_cast<std::uint64_t>(e.byte_size));
  EXPECT_EQ(table_offset, chunks_end);
  EXPECT_EQ(entries.front().offset, point_data + 8u);
  EXPECT_EQ(last.offset + static_cast<std::uint64_t>(last.byte_size), chunks_end);
  // EVLR headers are 60 bytes and the hierarchy EVLR comes first, so its 32-byte entries begin at
  // evlr_start + 60.
  const std::uint64_t evlr_start = le<std::uint64_t>(b, 235);
  EXPECT_GT(evlr_start, table_offset);
  EXPECT_EQ(le<std::uint32_t>(b, table_offset), 0u);                  // chunk table version
  EXPECT_EQ(le<std::uint32_t>(b, table_offset + 4), entries.size());  // chunk count
  EXPECT_EQ(info.root_hier_offset, evlr_start + 60);
  EXPECT_EQ(info.root_hier_size, 32 * entries.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[evlr_start + 2])), "copc");
  EXPECT_EQ(le<std::uint16_t>(b, evlr_start + 18), 1000);
  EXPECT_EQ(le<std::uint64_t>(b, evlr_start + 20), 32 * entries.size());
  EXPECT_EQ(page_from_bytes({b.data() + info.root_hier_offset, info.root_hier_size}), entries);
  // The kept EVLR follows the hierarchy.
  const std::uint64_t kept = info.root_hier_offset + info.root_hier_size;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[kept + 2])), "keep");
  // The file ends with the kept EVLR: a 60-byte header plus its 3 data bytes.
  EXPECT_EQ(b.size(), kept + 60 + 3);

  std::int64_t sum = 0;
  for (const auto& e : entries) sum += e.point_count;
  EXPECT_EQ(sum, 3000);
  EXPECT_EQ(read_all_count(path), 3000u);
}

TEST(CopcWriter, GreedyFlushesAFullNodeAndPrefersTheHigherChild) {
  test::TempDir dir;
  const auto h = make_header();
  auto w = writer_at(dir / "g.copc.laz", h);
  ASSERT_TRUE(w);
  // 8191 points at one spot fit in the root without a flush; the 8192nd fills it, and it is
  // written as the first entry.
  for (int i = 0; i < 8191; ++i) ASSERT_TRUE(w->add_point_greedy(make_point(h, 10, 10, 10)));
  EXPECT_TRUE(w->entries().empty());
  ASSERT_TRUE(w->add_point_greedy(make_point(h, 10, 10, 10)));
  ASSERT_EQ(w->entries().size(), 1u);
  EXPECT_EQ(w->entries()[0].point_count, 8192);
  EXPECT_EQ(w->entries()[0].key, (VoxelKey{0, 0, 0, 0}));
  // On the x mid-plane: child 1 rather than child 0.
  ASSERT_TRUE(w->add_point_greedy(make_point(h, 50, 10, 10)));
  ASSERT_EQ(w->root().children.size(), 8u);
  EXPECT_EQ(w->root().children[1].point_count, 1);
  EXPECT_EQ(w->root().children[0].point_count, 0);
  EXPECT_EQ(w->root().point_count, 8192);
  EXPECT_TRUE(w->close());
  // After close the header counts the flushed root plus the pending point: 8192 + 1.
  EXPECT_EQ(w->header().number_of_points, 8193u);
}

TEST(CopcWriter, StochasticTakesFreeCellsThenTheDeepestNode) {
  test::TempDir dir;
  const auto h = make_header(6, {147, 147, 147});
  auto w = writer_at(dir / "s.copc.laz", h);
  ASSERT_TRUE(w);
  // The first point takes a root cell. The second finds that cell taken and takes a cell in child
  // 4, and the third finds both taken and lands in the deepest node, child 4, so just two cells
  // are marked.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w->add_point_stochastic(make_point(h, 10.5, 0, 146.9), 1));
  EXPECT_EQ(w->root().point_count, 1);
  // Level 1 child holding (10.5, 0, 146.9): x low, y low, z high = child 4.
  EXPECT_EQ(w->root().children[4].point_count, 2);
  EXPECT_EQ(w->occupied_cell_count(), 2u);
  // These are the exact keys of the two marked cells; the key one below the second is not marked.
  EXPECT_TRUE(w->cell_occupied((10ull << 40) + 146));
  EXPECT_TRUE(w->cell_occupied((1ull << 60) + (31ull << 40) + 441));
  EXPECT_FALSE(w->cell_occupied((1ull << 60) + (31ull << 40) + 440));
}

TEST(CopcWriter, SkippedPointsAndEmptyFiles) {
  test::TempDir dir;
  const auto h = make_header();
  // Points at x = 500 lie outside the header's bounds and are skipped.
  auto outside = [&](int n) {
    std::vector<las::LasPoint> pts;
    for (int i = 0; i < n; ++i) pts.push_back(make_point(h, 500, 1, 1));
    return pts;
  };
  {
    auto w = CopcWriter::from_path(dir / "none.copc.laz", h);
    ASSERT_TRUE(w);
    // With every point skipped, write fails with EmptyCopcFile.
    auto r = w->write(source_of(outside(3)), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CopcErrorKind::EmptyCopcFile);
  }
  {
    auto pts = outside(2);
    pts.push_back(make_point(h, 1, 1, 1));
    auto bad = make_point(h, 2, 2, 2);
    // A default colour makes this point's attributes disagree with the header's format.
    bad.color = las::Color{};
    pts.push_back(bad);
    auto w = CopcWriter::from_path(dir / "some.copc.laz", h);
    ASSERT_TRUE(w);
    auto r = w->write(source_of(pts), 4);
    ASSERT_FALSE(r);
    // The format mismatch came last and replaces the bounds error; it names the header's format.
    EXPECT_EQ(r.error().message,
              CopcError::point_attributes_do_not_match(w->header().point_format.debug()).message);
    EXPECT_TRUE(w->closed());
    auto again = w->close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, CopcErrorKind::ClosedWriter);
    EXPECT_EQ(w->write(source_of(outside(1)), 1).error().kind, CopcErrorKind::ClosedWriter);
    // The one good point was still stored before the writer closed.
    EXPECT_EQ(read_all_count(dir / "some.copc.laz"), 1u);
  }
  {
    auto pts = outside(1);
    pts.push_back(make_point(h, 1, 1, 1));
    auto w = CopcWriter::from_path(dir / "warn.copc.laz", h);
    // A single skipped point is enough for write to report the bounds message, even though another
    // point fits.
    auto r = w->write(source_of(pts), 2);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("not inside the bounds"), std::string::npos);
  }
}

// Records in the writer's format: a record outside the root cube is skipped and reported after close like a
// point; a block that ends inside a record ends the stream with an error, which comes first.
TEST(CopcWriter, RecordsSkipPointsOutsideTheCubeAndRefuseTornBlocks) {
  test::TempDir dir;
  const auto h = make_header();
  std::vector<std::uint8_t> records;
  for (auto p :
       {make_point(h, 500, 1, 1), make_point(h, 1, 1, 1), make_point(h, 2, 2, 2), make_point(h, 3, 3, 3)})
    ASSERT_TRUE(las::append_point(p, h.point_format, h.transforms, records));
  // This stray byte lets a block end one byte into a record.
  records.push_back(0);
  const std::size_t len = h.point_format.len();
  struct Case {
    std::vector<std::size_t> blocks;  // in records' bytes
    std::string message;
    std::uint64_t kept;
  };
  // In the first case, blocks of one and then three records skip the outside record and keep
  // three. In the second, a block of two records keeps one, and the next block of 2*len + 1 bytes
  // tears a record, so none of that block is kept.
  for (const auto& [blocks, message, kept] :
       {Case{{len, 3 * len}, CopcError::point_not_in_bounds().message, 3},
        Case{{2 * len, 2 * len + 1},
             fmt::format("a block of {} bytes does not hold whole {}-byte records", 2 * len + 1, len),
             1}}) {
    auto w = CopcWriter::from_path(dir / "records.copc.laz", h);
    ASSERT_TRUE(w);
    std::size_t at = 0, call = 0;
    auto r = w->write_records(
        [&, blocks = blocks] {
          const std::size_t n = call < blocks.size() ? blocks[call++] : 0;
          std::span<const std::uint8_t> block(records.data() + at, n);
          at += n;
          return block;
        },
        4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, message);
    EXPECT_TRUE(w->closed());
    EXPECT_EQ(read_all_count(dir / "records.copc.laz"), kept);
  }
}

// With these bounds the rounded centre plus half the extent falls an ulp short of the maximum: the root
// cube must still hold a point that lies exactly on the bounds.
TEST(CopcWriter, RootCubeHoldsPointsOnTheBounds) {
  test::TempDir dir;
  auto h = make_header();
  h.transforms = {{1e-9, 524561}, {1e-9, 524561}, {0.01, 0}};
  h.bounds = {{524560.1649158839, 524560.1649158839, 0}, {524562.270969235, 524562.270969235, 1}};
  std::vector<las::LasPoint> pts{make_point(h, h.bounds.max.x, h.bounds.max.y, 1),
                                 make_point(h, h.bounds.min.x, h.bounds.min.y, 0)};
  auto w = CopcWriter::from_path(dir / "edge.copc.laz", h);
  ASSERT_TRUE(w);
  auto r = w->write(source_of(pts), 2);
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_EQ(read_all_count(dir / "edge.copc.laz"), 2u);
}

// Nor on where placed records wait for close: in memory, or (no memory for them at all) in the temporary
// file.
TEST(CopcWriter, BytesDoNotDependOnWorkerCountOrRecordMemory) {
  test::TempDir dir;
  const auto h = make_header();
  const auto points = random_points(h, 60000);
  std::vector<std::vector<std::uint8_t>> files;
  // The four runs use 1 or 4 workers, with kRecordMemory or no record memory, and all four files
  // must match byte for byte.
  for (auto [threads, memory] : {std::pair{1u, kRecordMemory}, {4u, kRecordMemory}, {1u, 0ul}, {4u, 0ul}}) {
    const auto path = dir / ("t" + std::to_string(threads) + "-" + std::to_string(memory) + ".copc.laz");
    auto w = CopcWriter::from_path(path, h);
    ASSERT_TRUE(w);
    w->set_worker_threads(threads);
    w->set_record_memory(memory);
    ASSERT_TRUE(w->write(source_of(points), 60000));
    // More than eight entries means nodes below the root's children were flushed too.
    EXPECT_GT(w->entries().size(), 8u);
    files.push_back(test::read_bytes(path));
  }
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[0], files[i]) << i;
}

TEST(CopcWriter, StochasticPrefixThenGreedyTail) {
  test::TempDir dir;
  const auto h = make_header();
  auto points = random_points(h, 10005);
  // The last five all sit on one spot; greedy puts them in the root while it has room.
  for (std::size_t i = 10000; i < points.size(); ++i) points[i].x = points[i].y = points[i].z = 0.5;
  auto w = CopcWriter::from_path(dir / "mix.copc.laz", h);
  ASSERT_TRUE(w);
  // A count of 10000 places the first 10000 points stochastically and the five beyond it greedily.
  ASSERT_TRUE(w->write(source_of(points), 10000));
  EXPECT_EQ(w->header().number_of_points, 10005u);
  EXPECT_EQ(read_all_count(dir / "mix.copc.laz"), 10005u);
}

TEST(CopcWriter, FullNodeAtTheDeepestLevelFailsThePointNotTheFile) {
  test::TempDir dir;
  const auto h = make_header();
  auto w = writer_at(dir / "deep.copc.laz", h, 1, 2);
  ASSERT_TRUE(w);
  // With at most two points per node, 32 levels take 64 of these 70 identical points and the other
  // 6 fail.
  std::vector<las::LasPoint> same(70, make_point(h, 1, 1, 1));
  auto r = w->write(source_of(same), 0);  // greedy throughout
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CopcErrorKind::PointNotAddedToAnyNode);
  // Levels 0 to 31 hold two points each; the header counts exactly what the chunks hold.
  EXPECT_EQ(w->header().number_of_points, 64u);
  EXPECT_EQ(read_all_count(dir / "deep.copc.laz"), 64u);
}

}  // namespace
}  // namespace zavo::copc

namespace zavo::copc {
namespace {

TEST(CopcWriter, LongWktEvlrCannotBecomeAVlr) {
  test::TempDir dir;
  auto h = testing::make_header();
  h.vlrs.clear();
  // 70000 bytes cannot move into a VLR, whose data length is the 16-bit field read at +20 in
  // FileLayout, capped at 65535.
  h.evlrs.push_back(testing::wkt_vlr(std::string(70000, 'x')));
  auto w = CopcWriter::from_path(dir / "long.copc.laz", h);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, CopcErrorKind::LasError);
  EXPECT_TRUE(w.error().message.starts_with("the vlr is too long: ")) << w.error().message;
}

TEST(CopcWriter, LostPointsNeverGetAFinishedHeader) {
  // Every write to /dev/full fails once the buffer spills: the first full node cannot be stored.
  const auto h = testing::make_header();
  auto file = io::FileWriter::create("/dev/full", 8192);
  if (!file) GTEST_SKIP() << "no /dev/full";
  auto w = CopcWriter::create(std::move(*file), h, -1, -1);
  ASSERT_TRUE(w) << w.error().message;
  // 9000 points at one spot overflow the 8192-point default root, which forces the first chunk
  // write.
  auto r = w->write(testing::source_of(std::vector<las::LasPoint>(9000, testing::make_point(h, 5, 5, 5))), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
  EXPECT_NE(r.error().message.find("(os error 28)"), std::string::npos) << r.error().message;
  // An I/O failure leaves the writer open, unlike the attribute mismatch in
  // SkippedPointsAndEmptyFiles.
  EXPECT_FALSE(w->closed());
  // Closing again repeats the failure and writes nothing; dropping the writer is quiet.
  auto again = w->close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, r.error().message);
}

TEST(CopcWriter, AStopEndsWritingWhereItIsAndTheFileIsNeverFinished) {
  test::TempDir dir;
  const auto h = make_header();
  std::vector<std::uint8_t> records;
  for (const auto& p : random_points(h, 20000))
    ASSERT_TRUE(las::append_point(p, h.point_format, h.transforms, records));
  // Each block holds 1000 records, so 20000 points make 20 blocks.
  const std::size_t block = 1000 * h.point_format.len();
  // Stopped before the first block, while placing (after the fifth), and once the stream ended (while
  // closing).
  constexpr std::size_t kAtEnd = std::numeric_limits<std::size_t>::max();
  // stop_at is the number of blocks handed out before stop turns true. 0 stops at once, and kAtEnd
  // stops only after the stream has ended.
  for (const std::size_t stop_at : {std::size_t{0}, std::size_t{5}, kAtEnd}) {
    SCOPED_TRACE(stop_at);
    const std::filesystem::path path = dir / fmt::format("stop{}.copc.laz", stop_at);
    auto w = CopcWriter::from_path(path, h);
    ASSERT_TRUE(w);
    std::size_t blocks = 0;
    bool stop = stop_at == 0;
    w->set_stop([&] { return stop; });
    auto r = w->write_records(
        [&]() -> std::span<const std::uint8_t> {
          if (blocks * block == records.size()) {
            // At the end of the stream the stop is raised only for kAtEnd, so it takes effect
            // during close.
            stop = stop_at == kAtEnd;
            return {};
          }
          const std::span<const std::uint8_t> next(records.data() + block * blocks, block);
          // Stop is raised as block number stop_at is handed out, e.g. on the 5th block for
          // stop_at 5, so 5 blocks are counted.
          stop = ++blocks == stop_at;
          return next;
        },
        static_cast<std::int32_t>(records.size() / h.point_format.len()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CopcErrorKind::Io);
    EXPECT_EQ(r.error().message, "writing stopped");
    EXPECT_EQ(blocks,
              std::min(stop_at, records.size() / block));  // no block taken once the stop was asked for
    EXPECT_FALSE(w->closed());
    EXPECT_EQ(w->close().error().message, "writing stopped");
    auto reader = CopcReader::open(path);
    // The file either does not open as COPC or reports no points, so no finished header was
    // written.
    EXPECT_FALSE(reader && reader->header().number_of_points != 0);
  }
}

TEST(CopcWriter, DroppingAnOpenWriterFinishesTheFile) {
  test::TempDir dir;
  const auto h = testing::make_header();
  {
    auto w = CopcWriter::from_path(dir / "drop.copc.laz", h);
    ASSERT_TRUE(w);
    // The writer leaves scope without close, so its destructor must finish the file for all 100
    // points to read back.
    for (const auto& p : testing::random_points(h, 100)) ASSERT_TRUE(w->add_point_greedy(p));
  }
  EXPECT_EQ(read_all_count(dir / "drop.copc.laz"), 100u);
}

}  // namespace
}  // namespace zavo::copc
