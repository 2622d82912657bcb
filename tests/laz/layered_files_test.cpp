// Layered chunks of files written by other LAZ software: decoding them gives exactly the records of
// their LAS twins, COPC nodes decode chunk by chunk, and our encoding reproduces the reference bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "layered_test_files.hpp"
#include "laz/detail/layered_codec.hpp"
#include "support/test_support.hpp"

namespace zavo::laz {
namespace {

using detail::LayeredChunkDecoder;
using detail::LayeredChunkEncoder;
using test::LasFile;
using test::parse_las;

// An empty read is only flagged, not fatal; parse_las still returns a LasFile with zero fields, so
// later assertions catch it.
LasFile load(const std::string& relative) {
  auto bytes = zavo::test::read_bytes(zavo::test::testdata(relative));
  EXPECT_FALSE(bytes.empty()) << relative;
  return parse_las(std::move(bytes));
}

// Excludes whatever follows the point records in the file.
std::span<const std::uint8_t> records_of(const LasFile& las) {
  return las.points().subspan(0, las.point_count * las.record_length);
}

// Index of the first record where a and b differ, or -1.
std::int64_t first_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                              std::size_t size) {
  // The four-iterator form stops at the shorter span, so spans of different length also count as
  // differing; a mismatch at byte 75 with 30-byte records reports record 2.
  const auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (m.first == a.end() && m.second == b.end()) return -1;
  return (m.first - a.begin()) / static_cast<std::int64_t>(size);
}

// A LAZ file and the LAS file holding the same records. Both encoders that wrote these LAZ files
// (LASzip, laz-perf) give the same bytes, and so must ours.
struct Twin {
  std::string laz;
  std::string las;
};
// Lets gtest print a parameter by its LAZ path.
void PrintTo(const Twin& t, std::ostream* os) {
  *os << t.laz;
}

class LayeredTwins : public ::testing::TestWithParam<Twin> {};

// Decodes chunk after chunk from the bytes right after the 8-byte chunk table offset; each
// decompress call reports how many bytes it consumed, which moves the read position to the next
// chunk.
TEST_P(LayeredTwins, DecodesToTheRecordsOfTheLasTwin) {
  const LasFile laz = load(GetParam().laz);
  const LasFile las = load(GetParam().las);
  ASSERT_TRUE(laz.laz.has_value());
  ASSERT_EQ(laz.record_length, las.record_length);
  ASSERT_EQ(laz.point_count, las.point_count);
  auto decoder = LayeredChunkDecoder::create(*laz.laz);
  ASSERT_TRUE(decoder.has_value()) << decoder.error().message;

  const std::size_t size = laz.record_length;
  std::vector<std::uint8_t> out(laz.point_count * size);
  // The first 8 bytes of the point data hold where the chunk table starts.
  const auto table_offset = test::read_le<std::int64_t>(laz.bytes, laz.point_offset);
  std::size_t at = laz.point_offset + 8;
  for (std::uint64_t done = 0; done < laz.point_count;) {
    // Every chunk holds chunk_size points except possibly the last; with 1065 points and chunk
    // size 50000 the only chunk has 1065.
    const std::uint64_t n = std::min<std::uint64_t>(laz.laz->chunk_size, laz.point_count - done);
    auto used = decoder->decompress(std::span<const std::uint8_t>(laz.bytes).subspan(at), n,
                                    std::span<std::uint8_t>(out).subspan(done * size));
    ASSERT_TRUE(used.has_value()) << "chunk at " << at << ": " << used.error().message;
    at += *used;
    done += n;
  }
  // Consumed byte counts that are too small or too large would miss the table's start.
  EXPECT_EQ(static_cast<std::int64_t>(at), table_offset)
      << "chunk sizes do not add up to the chunk table's place";
  EXPECT_EQ(first_difference(out, records_of(las), size), -1);
}

// Encodes the LAS records in chunk_size slices, checks that each slice decodes back, and compares
// the bytes with the file at a running offset that advances by our own chunk lengths.
TEST_P(LayeredTwins, OurEncodingDecodesBackAndEqualsTheFile) {
  const LasFile laz = load(GetParam().laz);
  const LasFile las = load(GetParam().las);
  ASSERT_TRUE(laz.laz.has_value());
  auto encoder = LayeredChunkEncoder::create(*laz.laz);
  ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
  auto decoder = LayeredChunkDecoder::create(*laz.laz);
  ASSERT_TRUE(decoder.has_value());

  const std::size_t size = las.record_length;
  const auto records = records_of(las);
  const std::size_t per_chunk = laz.laz->chunk_size;
  std::vector<std::uint8_t> chunk;
  std::vector<std::uint8_t> back(records.size());
  std::size_t reference_at = laz.point_offset + 8;
  for (std::size_t first = 0; first < las.point_count; first += per_chunk) {
    const std::size_t n = std::min<std::size_t>(per_chunk, las.point_count - first);
    // compress appends, so the buffer is emptied for each chunk.
    chunk.clear();
    encoder->compress(records.subspan(first * size, n * size), chunk);
    auto used = decoder->decompress(chunk, n, std::span<std::uint8_t>(back).subspan(first * size));
    ASSERT_TRUE(used.has_value()) << used.error().message;
    // The decoder must consume exactly what the encoder wrote.
    EXPECT_EQ(*used, chunk.size());
    const auto reference = std::span<const std::uint8_t>(laz.bytes).subspan(reference_at, chunk.size());
    EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), reference.begin(), reference.end()))
        << "chunk from record " << first << " differs from the bytes of the file's encoder";
    reference_at += chunk.size();
  }
  EXPECT_EQ(first_difference(back, records, size), -1);
}

// Test names use the part after the first '/', with every non-alphanumeric character replaced by
// '_', so "laszip/autzen14_6.laz" becomes "autzen14_6_laz".
INSTANTIATE_TEST_SUITE_P(Files, LayeredTwins,
                         ::testing::Values(Twin{"laszip/autzen14_6.laz", "laszip/autzen14_6.las"},
                                           Twin{"laszip/autzen14_7.laz", "laszip/autzen14_7.las"},
                                           Twin{"laszip/autzen14_8.laz", "laszip/autzen14_8.las"},
                                           Twin{"laszip/rand1_6.laz", "lazperf/rand1_6.las"},
                                           Twin{"copcjs/ellipsoid-1.4.laz", "laszip/ellipsoid-1.4.las"}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.laz.substr(param_info.param.laz.find('/') + 1);
                           std::replace_if(
                               name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
                           return name;
                         });

// Every node decodes alone to its announced point count, and encoding its records again gives the
// node's bytes.
TEST(LayeredCopc, EveryNodeDecodesAloneAndReencodesToItsBytes) {
  // Each hierarchy node is decoded on its own with one decoder reused across nodes, must consume
  // exactly its announced byte size, and must encode back to the same bytes; the node counts must
  // add up to the header's point count.
  for (const std::string name : {"copcjs/ellipsoid.copc.laz", "pdal/1.2-with-color.copc.laz"}) {
    SCOPED_TRACE(name);
    const LasFile f = load(name);
    ASSERT_TRUE(f.laz.has_value());
    ASSERT_FALSE(f.copc_info.empty());
    auto decoder = LayeredChunkDecoder::create(*f.laz);
    ASSERT_TRUE(decoder.has_value()) << decoder.error().message;
    auto encoder = LayeredChunkEncoder::create(*f.laz);
    ASSERT_TRUE(encoder.has_value()) << encoder.error().message;
    std::vector<std::uint8_t> again;
    const auto chunks = test::copc_chunks(f);
    ASSERT_FALSE(chunks.empty());
    std::uint64_t total = 0;
    std::vector<std::uint8_t> out;
    for (const auto& c : chunks) {
      // Checks the node lies inside the file before taking the span.
      ASSERT_LE(c.offset + static_cast<std::uint64_t>(c.byte_size), f.bytes.size());
      // Output is sized per node from its own point count.
      out.assign(static_cast<std::size_t>(c.point_count) * f.record_length, 0);
      const auto bytes =
          std::span<const std::uint8_t>(f.bytes).subspan(c.offset, static_cast<std::size_t>(c.byte_size));
      auto used = decoder->decompress(bytes, static_cast<std::uint64_t>(c.point_count), out);
      ASSERT_TRUE(used.has_value()) << "node at " << c.offset << ": " << used.error().message;
      EXPECT_EQ(*used, static_cast<std::size_t>(c.byte_size));
      again.clear();
      encoder->compress(out, again);
      EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()))
          << "node at " << c.offset;
      total += static_cast<std::uint64_t>(c.point_count);
    }
    EXPECT_EQ(total, f.point_count);
  }
}

}  // namespace
}  // namespace zavo::laz
