// A small file of wide records converts in memory that follows its data.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "convert/commands.hpp"
#include "copc/reader.hpp"
#include "crs/crs_records.hpp"
#include "las/writer.hpp"
#include "support/allocation_meter.hpp"
#include "support/test_support.hpp"

namespace zavo::convert {
namespace {

TEST(BoundedWork, TwelvePointsOfWideRecordsConvertInLittleMemory) {
  test::TempDir dir;
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.point_format.extra_bytes = 29809;  // 29,839-byte records
  header.transforms = {{0.01, 500000}, {0.01, 4649000}, {0.01, 0}};
  header.vlrs.push_back(crs::wkt_vlr(crs::lookup_epsg_definition(32615)->wkt));
  {
    auto writer = las::LasWriter::create(dir / "wide.las", header);
    ASSERT_TRUE(writer) << writer.error().message;
    std::mt19937 random(3);
    for (int i = 0; i < 12; ++i) {
      las::LasPoint p;
      p.x = 500000 + i, p.y = 4649000 + 2 * i, p.z = 3 * i;
      p.gps_time = i;
      p.extra_bytes.resize(29809);
      for (auto& b : p.extra_bytes) b = static_cast<std::uint8_t>(random());
      ASSERT_TRUE(writer->write(p));
    }
    ASSERT_TRUE(writer->close());
  }
  // Straight from the input, and through a temporary LAZ copy (a source code makes the job write one).
  for (const auto& crs :
       {std::optional<CrsOptions>{}, std::optional(CrsOptions{32615, std::nullopt, std::nullopt})}) {
    test::AllocationMeter meter;
    auto answer =
        convert_file(events::AppHandle(), (dir / "wide.las").string(), (dir / "wide.copc.laz").string(), crs);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_LT(meter.peak_bytes(), std::size_t{32} << 20);  // the records themselves take 358 kB
  }
  auto reader = copc::CopcReader::open(dir / "wide.copc.laz");
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->header().number_of_points, 12u);
}

// 20,000 records of 29,839 bytes spread through a 1 km cube: the root node would take nearly all of them,
// 594 MB, more than one chunk may hold and so more than any reader decodes. The conversion says so and
// writes nothing, rather than answer success for a file that cannot be read back.
TEST(BoundedWork, ANodeBeyondWhatAChunkMayHoldEndsTheConversionWithNothingWritten) {
  test::TempDir dir;
  las::LasHeader header;
  header.version = {1, 2};
  header.point_format = *las::PointFormat::from_number(3);
  header.point_format.extra_bytes = 29839 - 34;
  header.transforms = {{0.001, 500000}, {0.001, 4640000}, {0.001, 0}};
  header.vlrs.push_back(crs::wkt_vlr(crs::lookup_epsg_definition(32615)->wkt));
  {
    auto writer = las::LasWriter::create(dir / "wide.las", header);
    ASSERT_TRUE(writer) << writer.error().message;
    std::mt19937_64 random(29839);
    std::uniform_real_distribution<double> within(0.0, 1000.0);
    las::LasPoint p;
    p.return_number = p.number_of_returns = 1;
    p.gps_time = 0;
    p.color = las::Color{};
    p.extra_bytes.resize(header.point_format.extra_bytes);
    for (auto& b : p.extra_bytes) b = static_cast<std::uint8_t>(random());
    for (int i = 0; i < 20000; ++i) {
      p.x = 500000 + within(random), p.y = 4640000 + within(random), p.z = within(random);
      std::memcpy(p.extra_bytes.data(), &i, sizeof i);
      ASSERT_TRUE(writer->write(p));
    }
    ASSERT_TRUE(writer->close());
  }
  const std::vector<std::uint8_t> kept{'k', 'e', 'p', 't'};
  test::write_bytes(dir / "wide.copc.laz", kept);
  const auto before = test::names_in(dir.path());
  auto answer =
      convert_file(events::AppHandle(), (dir / "wide.las").string(), (dir / "wide.copc.laz").string(), {});
  ASSERT_FALSE(answer) << "a file its readers refuse was answered as written";
  EXPECT_TRUE(
      answer.error().starts_with("Conversion failed: node 0-0-0-0 would hold more than 17991 points of "
                                 "29841 bytes, the most one chunk may hold (512 MiB of records"))
      << answer.error();
  EXPECT_EQ(test::names_in(dir.path()), before);
  EXPECT_EQ(test::read_bytes(dir / "wide.copc.laz"), kept);
}

}  // namespace
}  // namespace zavo::convert
