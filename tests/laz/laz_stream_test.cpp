// LAZ files through the LAS reader and writer: decoding, our own encoding, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "las/reader.hpp"
#include "laz/laz.hpp"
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
    {"pdal/simple-laszip-compressor-version-1.2r0.laz", "pdal/simple.las"},  // item version 1, no chunks
    {"laszip/autzen14_6.laz", "laszip/autzen14_6.las"},                       // layered chunks
    {"laszip/autzen14_7.laz", "laszip/autzen14_7.las"},
    {"laszip/autzen14_8.laz", "laszip/autzen14_8.las"},
    {"copcjs/ellipsoid-1.4.laz", "laszip/ellipsoid-1.4.las"},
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
                               "pdal/epsg_4326.las",      "pdal/100-points.las",     "laszip/autzen14_7.las",
                               "pdal/test1_4.las"};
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

// Offset of the point data in a LAS file.
std::uint32_t point_offset(const std::vector<std::uint8_t>& file) {
  std::uint32_t v;
  std::memcpy(&v, file.data() + 96, 4);
  return v;
}

// The chunks and the chunk table of a LAZ file: everything after the table pointer.
std::vector<std::uint8_t> laz_payload(const std::vector<std::uint8_t>& file) {
  const std::size_t at = point_offset(file) + 8;
  return std::vector<std::uint8_t>(file.begin() + static_cast<std::ptrdiff_t>(at), file.end());
}

// Our writer (chunks compressed on worker threads) produces the reference encoder's chunks and table.
TEST(LazStream, WrittenChunksAndTableMatchTheReferenceEncoder) {
  zavo::test::TempDir dir;
  copy_records(zavo::test::testdata("lazperf/autzen_trim.las"), dir / "ours.laz");
  const auto ours = zavo::test::read_bytes(dir / "ours.laz");
  const auto reference = zavo::test::read_bytes(zavo::test::testdata("lazperf/autzen_trim.laz"));
  EXPECT_TRUE(laz_payload(ours) == laz_payload(reference));
}

TEST(LazStream, MissingChunkTableIsReadFrontToBack) {
  zavo::test::TempDir dir;
  auto file = zavo::test::read_bytes(zavo::test::testdata("lazperf/autzen_trim.laz"));  // three chunks
  auto want = read_records(zavo::test::testdata("lazperf/autzen_trim.las"));
  ASSERT_TRUE(want);
  const auto at = point_offset(file);
  {
    // Layered chunks state their own size, so they too are found without the table.
    auto layered = zavo::test::read_bytes(zavo::test::testdata("laszip/autzen14_7.laz"));
    auto layered_want = read_records(zavo::test::testdata("laszip/autzen14_7.las"));
    ASSERT_TRUE(layered_want);
    std::memset(layered.data() + point_offset(layered), 0, 8);
    zavo::test::write_bytes(dir / "layered.laz", layered);
    auto got = read_records(dir / "layered.laz");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_FALSE(got->error) << *got->error;
    EXPECT_TRUE(got->bytes == layered_want->bytes);
  }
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
  // A streaming writer leaves -1 up front and puts the table's offset in the file's last eight bytes.
  auto streamed = file;
  const std::int64_t minus_one = -1;
  std::memcpy(streamed.data() + at, &minus_one, 8);
  streamed.insert(streamed.end(), file.begin() + at, file.begin() + at + 8);
  zavo::test::write_bytes(dir / "streamed.laz", streamed);
  auto got = read_records(dir / "streamed.laz");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->error) << *got->error;
  EXPECT_TRUE(got->bytes == want->bytes);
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

// A file with variable-sized chunks (every chunk's point count in the table), built from a reference file
// by swapping its point data for chunks of uneven sizes.
TEST(LazStream, VariableSizedChunksAreReadThroughTheTable) {
  auto file = zavo::test::read_bytes(zavo::test::testdata("pdal/simple.laz"));
  auto want = read_records(zavo::test::testdata("pdal/simple.las"));
  ASSERT_TRUE(want);
  const std::string user = "laszip encoded";
  const auto hit = std::search(file.begin(), file.end(), user.begin(), user.end());
  ASSERT_NE(hit, file.end());
  const std::size_t vlr_data = static_cast<std::size_t>(hit - file.begin()) - 2 + 54;
  const std::uint32_t variable = laz::kVariableChunkSize;
  std::memcpy(file.data() + vlr_data + 12, &variable, 4);
  auto vlr = laz::LazVlr::parse(std::span(file).subspan(vlr_data, 34 + 6 * 3));
  ASSERT_TRUE(vlr);
  auto enc = laz::ChunkCompressor::create(*vlr);
  ASSERT_TRUE(enc);

  const std::size_t at = point_offset(file);
  std::vector<std::uint8_t> data(8);
  std::vector<laz::ChunkTableEntry> table;
  std::size_t done = 0;
  for (std::size_t points : {100u, 0u, 1u, 500u, 464u}) {
    const std::size_t before = data.size();
    enc->compress(std::span(want->bytes).subspan(done * 34, points * 34), data);
    table.push_back({points, data.size() - before});
    done += points;
  }
  ASSERT_EQ(done, 1065u);
  const std::int64_t table_at = static_cast<std::int64_t>(at + data.size());
  std::memcpy(data.data(), &table_at, 8);
  const auto table_bytes = laz::encode_chunk_table(table, true);
  data.insert(data.end(), table_bytes.begin(), table_bytes.end());
  file.resize(at);
  file.insert(file.end(), data.begin(), data.end());

  zavo::test::TempDir dir;
  zavo::test::write_bytes(dir / "variable.laz", file);
  auto got = read_records(dir / "variable.laz");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(got->error) << *got->error;
  EXPECT_TRUE(got->bytes == want->bytes);

  // Without its table such a file cannot be read: the chunk boundaries are unknown.
  const std::int64_t none = 0;
  std::memcpy(file.data() + at, &none, 8);
  zavo::test::write_bytes(dir / "variable.laz", file);
  auto refused = LasReader::open(dir / "variable.laz");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("chunk table"), std::string::npos) << refused.error().message;
}

// Random byte damage and cuts anywhere in the point data and chunk table, for the chunked and the
// unchunked layouts: every read must end, with points or an error, inside the file's bounds.
TEST(LazStream, RandomDamageNeverCrashesOrHangs) {
  zavo::test::TempDir dir;
  std::mt19937 rng(12345);
  for (const char* name : {"pdal/simple.laz", "pdal/simple-laszip-compressor-version-1.2r0.laz",
                           "lazperf/extrabytes.laz"}) {
    SCOPED_TRACE(name);
    const auto file = zavo::test::read_bytes(zavo::test::testdata(name));
    const std::size_t at = point_offset(file);
    ASSERT_GT(file.size(), at + 16);
    for (int round = 0; round < 150; ++round) {
      auto bytes = file;
      if (round % 3 == 0) {
        bytes.resize(at + rng() % (file.size() - at));
      } else {
        const int hits = 1 + static_cast<int>(rng() % 8);
        for (int h = 0; h < hits; ++h) bytes[at + rng() % (file.size() - at)] = static_cast<std::uint8_t>(rng());
      }
      zavo::test::write_bytes(dir / "bad.laz", bytes);
      auto got = read_records(dir / "bad.laz");
      if (got && !got->error) {
        EXPECT_EQ(got->count, 1065u);
      }
    }
  }
}

}  // namespace
}  // namespace zavo::las
