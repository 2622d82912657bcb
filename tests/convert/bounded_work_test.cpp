// A small file of wide records converts in memory that follows its data.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zavo::convert
