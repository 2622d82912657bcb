// Decoding LAZ files written by other encoders, and re-encoding their LAS twins.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "las_bytes.hpp"
#include "laz/laz.hpp"
#include "support/test_support.hpp"

namespace zavo::laz {
namespace {

using testing::LasBytes;
using testing::parse_las;

// Decodes every record of a LAZ file held in memory through the chunk table.
Result<std::vector<std::uint8_t>> decode_all(const LasBytes& laz) {
  // Unchunked files (compressor 1) decode as a single stream from the point offset; otherwise the
  // first 8 bytes point to the chunk table, and each table entry is decoded from its own byte
  // range.
  auto vlr = LazVlr::parse(laz.laz_vlr);
  if (!vlr) return std::unexpected(vlr.error());
  auto dec = ChunkDecompressor::create(*vlr);
  if (!dec) return std::unexpected(dec.error());
  const std::uint32_t rs = vlr->record_size();
  // A zero count returns this empty buffer before any point data is touched.
  std::vector<std::uint8_t> out(laz.count * rs);
  const std::span<const std::uint8_t> file(laz.file);
  if (laz.count == 0) return out;
  if (vlr->compressor == 1) {
    auto used = dec->decompress(file.subspan(laz.point_offset), laz.count, out);
    if (!used) return std::unexpected(used.error());
    return out;
  }
  const auto table_at = testing::read_le<std::int64_t>(laz.file, laz.point_offset);
  // The table's offset comes from the file itself; decode_chunk_table also gets the chunk size and
  // total count.
  auto table = decode_chunk_table(file.subspan(static_cast<std::size_t>(table_at)), vlr->variable_chunks(),
                                  vlr->chunk_size, laz.count);
  if (!table) return std::unexpected(table.error());
  std::size_t at = laz.point_offset + 8;
  std::uint64_t done = 0;
  for (const auto& chunk : *table) {
    // Capping by the points still missing lets the last chunk of a fixed-size table decode only
    // the remainder, e.g. 1065 points with chunk size 50000 gives 1065.
    const std::uint64_t n = std::min<std::uint64_t>(chunk.point_count, laz.count - done);
    // Giving the decoder only this chunk's bytes keeps it from reading into the next chunk.
    auto used = dec->decompress(file.subspan(at, chunk.byte_count), n, std::span(out).subspan(done * rs));
    if (!used) return std::unexpected(used.error());
    // Non-fatal, so a byte-count disagreement is reported and decoding continues.
    EXPECT_EQ(*used, chunk.byte_count);
    at += chunk.byte_count;
    done += n;
  }
  EXPECT_EQ(done, laz.count);
  return out;
}

struct Twin {
  const char* laz;
  const char* las;
};

class LazTwins : public ::testing::TestWithParam<Twin> {};

// Compares one record at a time so a failure names the first differing record and stops there.
TEST_P(LazTwins, DecodesToTheRecordsOfTheLasTwin) {
  auto laz = parse_las(zavo::test::read_bytes(zavo::test::testdata(GetParam().laz)));
  auto las = parse_las(zavo::test::read_bytes(zavo::test::testdata(GetParam().las)));
  ASSERT_TRUE(laz && las);
  ASSERT_FALSE(laz->laz_vlr.empty());
  ASSERT_EQ(laz->count, las->count);
  auto records = decode_all(*laz);
  ASSERT_TRUE(records) << records.error().message;
  const auto want = las->records();
  ASSERT_EQ(records->size(), want.size());
  for (std::size_t i = 0; i < want.size(); i += las->record_length) {
    ASSERT_TRUE(std::equal(want.begin() + static_cast<std::ptrdiff_t>(i),
                           want.begin() + static_cast<std::ptrdiff_t>(i + las->record_length),
                           records->begin() + static_cast<std::ptrdiff_t>(i)))
        << "record " << i / las->record_length;
  }
}

// Names keep the whole path, with every non-alphanumeric character turned into '_', for example
// "lazperf/1815.laz" becomes "lazperf_1815_laz"; the cast keeps std::isalnum defined for bytes
// above 127.
INSTANTIATE_TEST_SUITE_P(
    Files, LazTwins,
    ::testing::Values(Twin{"lazperf/1815.laz", "lazperf/1815.las"},
                      Twin{"lazperf/autzen_trim.laz", "lazperf/autzen_trim.las"},
                      Twin{"lazperf/extrabytes.laz", "lazperf/extrabytes.las"},
                      Twin{"lazperf/no-points-1.3.laz", "lazperf/no-points-1.3.las"},
                      Twin{"lazperf/point-color-time.las.laz", "lazperf/point-color-time.las"},
                      Twin{"lazperf/point-color.las.laz", "lazperf/point-color.las"},
                      Twin{"lazperf/point-time.las.laz", "lazperf/point-time.las"},
                      Twin{"lazperf/point-time-1.4.las.laz", "lazperf/point-time.las"},
                      Twin{"lazperf/point10-1.0.laz", "lazperf/point10-1.0.las"},
                      Twin{"lazperf/point10.las.laz", "lazperf/point10.las"},
                      Twin{"pdal/simple.laz", "pdal/simple.las"},
                      Twin{"pdal/laszip-generated.laz", "pdal/simple.las"},
                      Twin{"pdal/liblas-generated.laz", "pdal/simple.las"}),
    [](const ::testing::TestParamInfo<Twin>& param) {
      std::string name = param.param.laz;
      for (auto& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return name;
    });

// Our encoder, given the items and chunk size of the reference file, reproduces its chunks byte for byte
// (and its chunk table), so anything that reads those files reads ours.
TEST_P(LazTwins, EncodingTheLasTwinReproducesTheReferenceChunks) {
  // Encodes the LAS twin in slices of the reference file's chunk size, collects each slice's point
  // and byte count into a table, and requires both the concatenated chunks and the encoded table
  // to equal the file's bytes.
  auto laz = parse_las(zavo::test::read_bytes(zavo::test::testdata(GetParam().laz)));
  auto las = parse_las(zavo::test::read_bytes(zavo::test::testdata(GetParam().las)));
  ASSERT_TRUE(laz && las);
  auto vlr = LazVlr::parse(laz->laz_vlr);
  ASSERT_TRUE(vlr);
  // Only chunked point-wise files (compressor 2) with points are compared; compressor 1 files and
  // empty files are skipped.
  if (vlr->compressor != 2 || laz->count == 0) GTEST_SKIP() << "no point-wise chunks";
  auto enc = ChunkCompressor::create(*vlr);
  ASSERT_TRUE(enc) << enc.error().message;
  const auto records = las->records();
  const std::size_t per_chunk = static_cast<std::size_t>(vlr->chunk_size) * las->record_length;
  std::vector<std::uint8_t> out;
  std::vector<ChunkTableEntry> table;
  for (std::size_t at = 0; at < records.size(); at += per_chunk) {
    const std::size_t before = out.size();
    const auto part = records.subspan(at, std::min(per_chunk, records.size() - at));
    enc->compress(part, out);
    // The byte count is what this call appended, measured against out's size before the call.
    table.push_back({part.size() / las->record_length, out.size() - before});
  }
  const auto table_at = static_cast<std::size_t>(testing::read_le<std::int64_t>(laz->file, laz->point_offset));
  const std::span<const std::uint8_t> file(laz->file);
  // The reference chunks lie between the 8-byte table offset and the table itself.
  const auto reference = file.subspan(laz->point_offset + 8, table_at - laz->point_offset - 8);
  ASSERT_EQ(out.size(), reference.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), reference.begin()));
  const auto table_bytes = encode_chunk_table(table, vlr->variable_chunks());
  ASSERT_LE(table_at + table_bytes.size(), file.size());
  EXPECT_TRUE(std::equal(table_bytes.begin(), table_bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(table_at)));
}

TEST(LazRecord, RoundTripsAndRefusesWhatItCannotCode) {
  auto vlr = LazVlr::for_point_format(3, 5, 50000);
  ASSERT_TRUE(vlr);
  // 39 is the 34-byte point format 3 record plus the 5 extra bytes asked for.
  EXPECT_EQ(vlr->record_size(), 39u);
  auto parsed = LazVlr::parse(vlr->to_bytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *vlr);
  const auto vlr_bytes = vlr->to_bytes();
  // Cutting the serialised record at 40 bytes leaves the item list incomplete.
  EXPECT_FALSE(LazVlr::parse(std::span(vlr_bytes).first(40)));  // items cut off
  EXPECT_FALSE(LazVlr::for_point_format(4, 0, 50000));                 // wave packets

  struct Case {
    LazItem item;
    const char* message_part;
  };
  // Each case replaces the item list with one {type, size, version} entry that must be refused
  // with a message naming the offending part.
  const Case cases[] = {
      {{6, 20, 3}, "version 3"},
      {{6, 21, 2}, "size 21"},
      {{9, 29, 1}, "not supported"},
      {{0, 0, 2}, "size 0"},
  };
  for (const auto& c : cases) {
    LazVlr bad = *vlr;
    bad.items = {c.item};
    auto dec = ChunkDecompressor::create(bad);
    ASSERT_FALSE(dec);
    EXPECT_NE(dec.error().message.find(c.message_part), std::string::npos) << dec.error().message;
  }
  LazVlr v1 = *vlr;
  // Item version 1 is accepted for decoding but refused for encoding.
  v1.items = {{6, 20, 1}};
  EXPECT_TRUE(ChunkDecompressor::create(v1));
  EXPECT_FALSE(ChunkCompressor::create(v1));  // version 1 is read, never written
}

TEST(ChunkTable, VariableSizedTablesRoundTripAndLyingCountsAreRefused) {
  // The last entry uses values at or near the 32-bit limits to check that neither field is
  // narrowed.
  const std::vector<ChunkTableEntry> chunks{{50000, 123456}, {17, 99}, {0, 8}, {4000000000u, 4294967295u}};
  const auto bytes = encode_chunk_table(chunks, true);
  // The final argument caps the chunk count: 100 admits the four entries and 3 does not.
  auto back = decode_chunk_table(bytes, true, 0, 100);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, chunks);
  EXPECT_FALSE(decode_chunk_table(bytes, true, 0, 3));  // more chunks than the caller allows
  EXPECT_FALSE(decode_chunk_table(std::span(bytes).first(10), true, 0, 100));  // truncated
}

TEST(LazFiles, FilesWithoutATwinDecodeToTheAnnouncedCount) {
  // No LAS twin exists for this file, so only the decoded size is checked against the header's
  // announced count.
  auto laz = parse_las(zavo::test::read_bytes(zavo::test::testdata("copcjs/ellipsoid.laz")));
  ASSERT_TRUE(laz);
  auto records = decode_all(*laz);
  ASSERT_TRUE(records) << records.error().message;
  EXPECT_EQ(records->size(), laz->count * laz->record_length);
  EXPECT_EQ(laz->count, 100000u);
}

}  // namespace
}  // namespace zavo::laz
