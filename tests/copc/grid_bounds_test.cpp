// The header bounds the COPC writer stores: rounded outward onto the coordinate grid, however far the
// coordinates lie from the offset.
#include <gtest/gtest.h>

#include "copc/reader.hpp"
#include "copc/writer.hpp"
#include "fixtures.hpp"
#include "las/file_io.hpp"
#include "las/reader.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

// The bounds as the written file's header stores them.
las::Bounds3 stored_bounds(const std::filesystem::path& path) {
  auto file = io::FileReader::open(path);
  EXPECT_TRUE(file);
  auto raw = las::RawHeader::read(*file);
  EXPECT_TRUE(raw) << raw.error().message;
  return {{raw->min_x, raw->min_y, raw->min_z}, {raw->max_x, raw->max_y, raw->max_z}};
}

TEST(CopcWriterBounds, RoundOutwardFarFromTheOffset) {
  test::TempDir dir;
  auto h = testing::make_header();
  // 5e7 grid steps from the offset: a tolerance relative to that distance would snap both inward.
  h.bounds = {{499999.996, 499999.996, 0}, {500099.834, 500099.834, 100}};
  // On the grid exactly, as decoded coordinates are: kept as they are.
  const double on_grid = 50009983 * 0.01;
  h.bounds.max.y = on_grid;
  auto w = CopcWriter::from_path(dir / "far.copc.laz", h);
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE(w->write(testing::source_of({testing::make_point(h, 500000, 500000, 1),
                                           testing::make_point(h, 500050, 500050, 50)}),
                       2));
  const auto b = stored_bounds(dir / "far.copc.laz");
  EXPECT_EQ(b.min.x, 49999999 * 0.01);
  EXPECT_EQ(b.max.x, 50009984 * 0.01);
  EXPECT_EQ(b.min.y, 49999999 * 0.01);
  EXPECT_EQ(b.max.y, on_grid);
  EXPECT_EQ(b.min.z, 0);
  EXPECT_EQ(b.max.z, 100);
}

TEST(CopcWriterBounds, AFileWithTinyScalesKeepsEveryInputBoundInside) {
  const auto input = test::testdata("pdal/test1_4.las");
  auto reader = las::LasReader::open(input);
  ASSERT_TRUE(reader) << reader.error().message;
  las::LasHeader h = reader->header();
  h.vlrs.push_back(testing::wkt_vlr());
  std::vector<las::LasPoint> points;
  while (auto item = reader->next()) {
    ASSERT_TRUE(*item) << item->error().message;
    points.push_back(**item);
  }
  test::TempDir dir;
  auto w = CopcWriter::from_path(dir / "tiny.copc.laz", h);
  ASSERT_TRUE(w) << w.error().message;
  // Some of its points lie outside its own header's bounds and are skipped; the bounds are what counts here.
  auto written = w->write(testing::source_of(points), static_cast<std::int32_t>(points.size()));
  if (!written) {
    EXPECT_TRUE(written.error().only_points_outside_skipped()) << written.error().message;
  }
  const auto in = reader->header().bounds;
  const auto out = stored_bounds(dir / "tiny.copc.laz");
  EXPECT_LE(out.min.x, in.min.x);
  EXPECT_LE(out.min.y, in.min.y);
  EXPECT_LE(out.min.z, in.min.z);
  EXPECT_GE(out.max.x, in.max.x);
  EXPECT_GE(out.max.y, in.max.y);
  EXPECT_GE(out.max.z, in.max.z);
}

}  // namespace
}  // namespace zavo::copc
