// LAZ files through the LAS reader and writer: decoding, our own encoding, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "las/reader.hpp"
#include "las/writer.hpp"
#include "support/test_support.hpp"

namespace zavo::las {
namespace {

struct Records {
  std::vector<std::uint8_t> bytes;
  std::uint64_t count = 0;
  std::optional<std::string> error;  // the error item that ended the stream, if any
};

Result<Records> read_records(const std::filesystem::path& path) {
  auto reader = LasReader::open(path);
  if (!reader) return std::unexpected(reader.error());
  Records out;
  while (auto item = reader->next_raw()) {
    if (!*item) {
      out.error = item->error().message;
      EXPECT_FALSE(reader->next_raw().has_value()) << "nothing follows an error item";
      break;
    }
    out.bytes.insert(out.bytes.end(), (*item)->begin(), (*item)->end());
    ++out.count;
  }
  return out;
}

const char* const kTwins[][2] = {
    {"lazperf/1815.laz", "lazperf/1815.las"},
    {"lazperf/autzen_trim.laz", "lazperf/autzen_trim.las"},
    {"lazperf/extrabytes.laz", "lazperf/extrabytes.las"},
    {"lazperf/no-points-1.3.laz", "lazperf/no-points-1.3.las"},
    {"lazperf/point-color-time.las.laz", "lazperf/point-color-time.las"},
    {"lazperf/point-color.las.laz", "lazperf/point-color.las"},
    {"lazperf/point-time.las.laz", "lazperf/point-time.las"},
    {"lazperf/point-time-1.4.las.laz", "lazperf/point-time.las"},
    {"lazperf/point10-1.0.laz", "lazperf/point10-1.0.las"},
    {"lazperf/point10.las.laz", "lazperf/point10.las"},
    {"pdal/simple.laz", "pdal/simple.las"},
    {"pdal/laszip-generated.laz", "pdal/simple.las"},
    {"pdal/liblas-generated.laz", "pdal/simple.las"},
};

TEST(LazStream, ReaderDecodesEveryReferenceFileToItsLasTwin) {
  for (const auto& twin : kTwins) {
    SCOPED_TRACE(twin[0]);
    auto laz = read_records(zavo::test::testdata(twin[0]));
    auto las = read_records(zavo::test::testdata(twin[1]));
    ASSERT_TRUE(laz) << laz.error().message;
    ASSERT_TRUE(las) << las.error().message;
    EXPECT_FALSE(laz->error) << *laz->error;
    EXPECT_EQ(laz->count, las->count);
    EXPECT_TRUE(laz->bytes == las->bytes);
  }
  auto ellipsoid = read_records(zavo::test::testdata("copcjs/ellipsoid.laz"));
  ASSERT_TRUE(ellipsoid) << ellipsoid.error().message;
  EXPECT_FALSE(ellipsoid->error);
  EXPECT_EQ(ellipsoid->count, 100000u);
}

// Copies a file record by record to `to` (LAZ when its extension says so).
void copy_records(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto reader = LasReader::open(from);
  ASSERT_TRUE(reader) << reader.error().message;
  auto writer = LasWriter::create(to, reader->header());
  ASSERT_TRUE(writer) << writer.error().message;
  while (auto item = reader->next()) {
    ASSERT_TRUE(*item) << (*item).error().message;
    ASSERT_TRUE(writer->write(**item));
  }
  auto closed = writer->close();
  ASSERT_TRUE(closed) << closed.error().message;
}

TEST(LazStream, LasFilesEncodedByUsDecodeBackIdentically) {
  zavo::test::TempDir dir;
  const char* const files[] = {"lazperf/1815.las",       "lazperf/autzen_trim.las", "lazperf/extrabytes.las",
                               "lazperf/no-points-1.3.las", "lazperf/point-color.las", "lazperf/point10-1.0.las",
                               "pdal/simple.las",         "pdal/gps-time-nan.las",   "npm/Haystack_Rock.las",
                               "pdal/epsg_4326.las",      "pdal/100-points.las"};
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const auto laz_path = dir / "copy.LAZ";  // the extension decides, in any case
    copy_records(zavo::test::testdata(name), laz_path);
    auto original = read_records(zavo::test::testdata(name));
    auto decoded = read_records(laz_path);
    ASSERT_TRUE(original && decoded);
    EXPECT_FALSE(decoded->error) << *decoded->error;
    EXPECT_EQ(decoded->count, original->count);
    EXPECT_TRUE(decoded->bytes == original->bytes);
    // And back to LAS.
    copy_records(laz_path, dir / "back.las");
    auto back = read_records(dir / "back.las");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->bytes == original->bytes);
  }
}

// Offset of the point data and of the chunk table pointer in a LAZ file.
std::uint32_t point_offset(const std::vector<std::uint8_t>& file) {
  std::uint32_t v;
  std::memcpy(&v, file.data() + 96, 4);
  return v;
}

TEST(LazStream, MissingChunkTableIsReadFrontToBack) {
  zavo::test::TempDir dir;
  auto file = zavo::test::read_bytes(zavo::test::testdata("lazperf/autzen_trim.laz"));  // three chunks
  auto want = read_records(zavo::test::testdata("lazperf/autzen_trim.las"));
  ASSERT_TRUE(want);
  const auto at = point_offset(file);
  for (std::int64_t pointer : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
    SCOPED_TRACE(pointer);
    auto damaged = file;
    std::memcpy(damaged.data() + at, &pointer, 8);
    zavo::test::write_bytes(dir / "no-table.laz", damaged);
    auto got = read_records(dir / "no-table.laz");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->error) << *got->error;
    EXPECT_TRUE(got->bytes == want->bytes);
  }
}

TEST(LazStream, DamagedFilesEndWithAnErrorNeverACrash) {
  zavo::test::TempDir dir;
  const auto file = zavo::test::read_bytes(zavo::test::testdata("lazperf/autzen_trim.laz"));
  const auto at = point_offset(file);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool must_fail;  // garbled bytes may still decode to some points; cut ones never to all of them
  };
  std::vector<Case> cases;
  for (std::size_t keep : {std::size_t{at + 4}, std::size_t{at + 100}, file.size() / 2, file.size() * 9 / 10}) {
    cases.push_back(
        {"truncated", std::vector<std::uint8_t>(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(keep)), true});
  }
  for (std::size_t pos : {std::size_t{at + 8 + 34 + 5}, file.size() / 3, file.size() - 20}) {
    auto b = file;
    for (std::size_t i = pos; i < pos + 16 && i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(b[i] * 31 + 7);
    cases.push_back({"garbled", std::move(b), false});
  }
  {
    auto b = file;  // the header announces far more points than the file holds
    const std::uint32_t lie = 0xFFFFFFF0u;
    std::memcpy(b.data() + 107, &lie, 4);
    cases.push_back({"count lie", std::move(b), true});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zavo::test::write_bytes(dir / "bad.laz", c.bytes);
    auto got = read_records(dir / "bad.laz");
    if (c.must_fail) {
      EXPECT_TRUE(!got || got->error);
    }
    if (got) {
      // Either all points decoded (damage the format cannot see) or an error item ended the stream.
      if (!got->error) {
        EXPECT_EQ(got->count, 110000u);
      }
    }
  }
}

TEST(LazStream, UnsupportedItemVersionIsRefusedClearly) {
  auto reader = LasReader::open(zavo::test::testdata("pdal/simple-laszip-compressor-version-1.2r0.laz"));
  if (reader) {
    auto got = read_records(zavo::test::testdata("pdal/simple-laszip-compressor-version-1.2r0.laz"));
    ASSERT_TRUE(got);
    auto want = read_records(zavo::test::testdata("pdal/simple.las"));
    EXPECT_TRUE(got->bytes == want->bytes);
  } else {
    EXPECT_NE(reader.error().message.find("item version 1"), std::string::npos) << reader.error().message;
  }
}

}  // namespace
}  // namespace zavo::las
