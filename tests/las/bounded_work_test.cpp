// Small hostile LAZ files: the reading and the memory they take follow the data they hold, not what their
// headers claim.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "las/reader.hpp"
#include "las/writer.hpp"
#include "laz/laz.hpp"
#include "support/allocation_meter.hpp"
#include "support/test_support.hpp"

namespace zavo::las {
namespace {

// Bytes this process has read through system calls so far.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

std::vector<std::uint8_t> all_records(const std::filesystem::path& path) {
  auto reader = LasReader::open(path);
  EXPECT_TRUE(reader) << reader.error().message;
  std::vector<std::uint8_t> out;
  if (!reader) return out;
  while (auto item = reader->next_raw()) {
    EXPECT_TRUE(*item) << item->error().message;
    if (!*item) break;
    out.insert(out.end(), (*item)->begin(), (*item)->end());
  }
  return out;
}

TEST(BoundedWork, ChunksOfOnePointWithoutATableReadLittleMoreThanTheFile) {
  // pdal/simple.laz with its 1,065 records in chunks of one point each, and no chunk table.
  auto file = test::read_bytes(test::testdata("pdal/simple.laz"));
  const auto want = all_records(test::testdata("pdal/simple.las"));
  ASSERT_EQ(want.size(), 1065u * 34);
  const std::string user = "laszip encoded";
  const auto hit = std::search(file.begin(), file.end(), user.begin(), user.end());
  ASSERT_NE(hit, file.end());
  const std::size_t vlr_data = static_cast<std::size_t>(hit - file.begin()) - 2 + 54;
  const std::uint32_t one = 1;
  std::memcpy(file.data() + vlr_data + 12, &one, 4);
  auto vlr = laz::LazVlr::parse(std::span(file).subspan(vlr_data, 34 + 6 * 3));
  ASSERT_TRUE(vlr);
  auto encoder = laz::ChunkCompressor::create(*vlr);
  ASSERT_TRUE(encoder);
  std::uint32_t at = 0;
  std::memcpy(&at, file.data() + 96, 4);
  file.resize(at);
  file.resize(at + 8, 0);  // no table
  std::vector<std::uint8_t> chunk;
  for (std::size_t i = 0; i < 1065; ++i) {
    chunk.clear();
    encoder->compress(std::span(want).subspan(i * 34, 34), chunk);
    file.insert(file.end(), chunk.begin(), chunk.end());
  }
  test::TempDir dir;
  test::write_bytes(dir / "ones.laz", file);

  const std::uint64_t before = bytes_read_so_far();
  EXPECT_TRUE(all_records(dir / "ones.laz") == want);
  // Each chunk is read once through a window sized by its point, not by a fixed large minimum.
  EXPECT_LT(bytes_read_so_far() - before, 8 * file.size());
}

struct WideCase {
  const char* name;
  std::uint8_t format;
  std::uint16_t extra_bytes;
  int points;
  bool random_extra_bytes;
};

// Layered chunks whose records carry tens of thousands of extra bytes: a model per extra byte and scanner
// channel, or a writer buffer sized for a whole chunk of such records, would take gigabytes.
TEST(BoundedWork, WideRecordsTakeMemoryByTheirData) {
  const WideCase cases[] = {
      {"2 points of 65,030 bytes whose extra bytes do not change", 6, 65000, 2, false},
      {"12 points of 29,839 bytes", 6, 29809, 12, true},
      {"3 points of 65,038 bytes with colour and near infrared", 8, 65000, 3, true},
  };
  std::mt19937 random(5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    LasHeader header;
    header.version = {1, 4};
    header.point_format = *PointFormat::from_number(c.format);
    header.point_format.extra_bytes = c.extra_bytes;
    std::size_t record_bytes = header.point_format.len();
    {
      test::AllocationMeter meter;
      auto writer = LasWriter::create(dir / "wide.laz", header);
      ASSERT_TRUE(writer) << writer.error().message;
      for (int i = 0; i < c.points; ++i) {
        LasPoint p;
        p.x = i, p.y = 2 * i, p.z = 3 * i;
        p.gps_time = i;
        p.scanner_channel = static_cast<std::uint8_t>(i % 4);
        if (header.point_format.has_color) p.color = Color{1, 2, 3};
        if (header.point_format.has_nir) p.nir = 4;
        p.extra_bytes.assign(c.extra_bytes, 7);
        if (c.random_extra_bytes)
          for (auto& b : p.extra_bytes) b = static_cast<std::uint8_t>(random());
        ASSERT_TRUE(writer->write(p));
      }
      ASSERT_TRUE(writer->close());
      EXPECT_LT(meter.peak_bytes(), 16 * record_bytes * static_cast<std::size_t>(c.points) + (8 << 20));
    }
    test::AllocationMeter meter;
    const auto records = all_records(dir / "wide.laz");
    EXPECT_EQ(records.size(), record_bytes * static_cast<std::size_t>(c.points));
    EXPECT_LT(meter.peak_bytes(), 16 * record_bytes * static_cast<std::size_t>(c.points) + (8 << 20));
  }
}

}  // namespace
}  // namespace zavo::las
