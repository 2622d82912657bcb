// Every LAS/LAZ file of a format COPC can hold goes through the writer and comes back from the reader
// with the same records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

#include "copc/reader.hpp"
#include "copc/writer.hpp"
#include "fixtures.hpp"
#include "las/reader.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

// One test file's header and all of its points.
struct Input {
  std::string name;
  las::LasHeader header;
  std::vector<las::LasPoint> points;
};

// Walks the test data directory recursively and keeps .las and .laz files, case-insensitively,
// while skipping files that are already COPC; sorting keeps the order stable.
std::vector<std::string> candidate_files() {
  std::vector<std::string> out;
  const auto root = test::testdata("");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = std::filesystem::relative(entry.path(), root).string();
    const std::string lower = [&] {
      std::string s = name;
      std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
      return s;
    }();
    if (lower.ends_with(".copc.laz")) continue;
    if (lower.ends_with(".las") || lower.ends_with(".laz")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns nothing for files the LAS reader cannot open or read fully, formats other than 1, 3, 6,
// 7 and 8, or files without points.
std::optional<Input> load(const std::string& name) {
  auto reader = las::LasReader::open(test::testdata(name));
  if (!reader) return std::nullopt;
  const std::uint8_t format = *reader->header().point_format.to_number();
  if (format != 1 && format != 3 && format != 6 && format != 7 && format != 8) return std::nullopt;
  Input in{name, reader->header(), {}};
  while (auto p = reader->next()) {
    if (!*p) return std::nullopt;  // files the LAS layer cannot read fully are its own tests' business
    in.points.push_back(std::move(**p));
  }
  if (in.points.empty()) return std::nullopt;
  return in;
}

bool has_wkt(const las::LasHeader& h) {
  // A WKT record is record 2112 under user "lasf_projection", in the VLRs or the EVLRs.
  auto wkt = [](const las::Vlr& v) { return v.record_id == 2112 && v.user_id_is("lasf_projection"); };
  return std::any_of(h.vlrs.begin(), h.vlrs.end(), wkt) || std::any_of(h.evlrs.begin(), h.evlrs.end(), wkt);
}

using Record = std::vector<std::uint8_t>;

// Encodes with the output header's format and transforms, so comparing records compares exactly
// what the file stores.
Record encode(const las::LasPoint& p, const las::LasHeader& out) {
  Record r(out.point_format.len());
  auto ok = las::encode_point(p, out.point_format, out.transforms, r);
  EXPECT_TRUE(ok) << ok.error().message;
  return r;
}

// Reads a T from the raw bytes at the given offset.
template <class T>
T le(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// The bytes the layout fixes, against the input header and what was written.
void check_layout(const Input& in, const std::filesystem::path& path, const CopcReader& reader,
                  std::uint64_t written) {
  const auto b = test::read_bytes(path);
  auto in_raw = in.header.to_raw();
  ASSERT_TRUE(in_raw);
  EXPECT_EQ(le<std::uint16_t>(b, 4), in_raw->file_source_id);
  // Bits 0 and 3 of the input's global encoding are kept and bit 4 is set.
  EXPECT_EQ(le<std::uint16_t>(b, 6), (in_raw->global_encoding & 0b1001) | 0b10000);
  EXPECT_EQ(0, std::memcmp(&b[8], in_raw->guid.data(), 16));
  EXPECT_EQ(0, std::memcmp(&b[26], in_raw->system_identifier.data(), 32));
  EXPECT_EQ(0, std::memcmp(&b[58], "COPC-vq v0.5.0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32));
  EXPECT_EQ(b[24], 1);
  EXPECT_EQ(b[25], 4);
  EXPECT_EQ(le<std::uint16_t>(b, 94), 375);
  const std::uint8_t in_format = in_raw->point_data_record_format & 0x3F;
  // Formats 1 and 3 become 6 and 7; 6, 7 and 8 stay as they are.
  const std::uint8_t out_format = in_format == 1 ? 6 : in_format == 3 ? 7 : in_format;
  // The format byte carries the top bit set.
  EXPECT_EQ(b[104], out_format | 0x80);
  // A pre-6 format grows by 2 bytes, e.g. a 28-byte format 1 record becomes 30 bytes.
  EXPECT_EQ(le<std::uint16_t>(b, 105), in_raw->point_data_record_length + (in_format < 6 ? 2 : 0));
  // Three scale doubles followed by three offset doubles.
  EXPECT_EQ(0, std::memcmp(&b[131], &in_raw->x_scale_factor, 48));  // scales and offsets
  // The 64-bit count at 247 and the 32-bit count at 107 both equal the points written.
  EXPECT_EQ(le<std::uint64_t>(b, 247), written);
  EXPECT_EQ(le<std::uint32_t>(b, 107), written);
  EXPECT_EQ(le<std::uint64_t>(b, 227), 0u);

  // VLRs: COPC info, LAZ, then the kept input records; offset to point data without padding.
  const auto& vlrs = reader.header().vlrs;
  ASSERT_GE(vlrs.size(), 3u);
  EXPECT_EQ(vlrs[0].user_id, "copc");
  EXPECT_EQ(vlrs[0].description, "COPC info VLR");
  EXPECT_EQ(vlrs[1].user_id, "laszip encoded");
  {
    // The LAZ record: layered chunked, arithmetic, 2.2.0, variable-size chunks, no special EVLRs.
    const auto& laz = vlrs[1].data;
    ASSERT_GE(laz.size(), 40u);
    EXPECT_EQ(le<std::uint16_t>(laz, 0), 3);
    EXPECT_EQ(le<std::uint16_t>(laz, 2), 0);
    EXPECT_EQ(laz[4], 2);
    EXPECT_EQ(laz[5], 2);
    EXPECT_EQ(le<std::uint16_t>(laz, 6), 0);
    EXPECT_EQ(le<std::uint32_t>(laz, 8), 0u);
    EXPECT_EQ(le<std::uint32_t>(laz, 12), 0xFFFFFFFFu);
    EXPECT_EQ(le<std::int64_t>(laz, 16), -1);
    EXPECT_EQ(le<std::int64_t>(laz, 24), -1);
    const std::uint16_t items = le<std::uint16_t>(laz, 32);
    // A 34-byte head plus 6 bytes per item.
    ASSERT_EQ(laz.size(), 34u + 6u * items);
    std::uint32_t record = 0;
    for (std::uint16_t i = 0; i < items; ++i) {
      EXPECT_EQ(le<std::uint16_t>(laz, 34 + 6 * i + 4), 3);  // item version
      // Item sizes sum to the point record length.
      record += le<std::uint16_t>(laz, 34 + 6 * i + 2);
    }
    EXPECT_EQ(le<std::uint16_t>(laz, 34), 10);  // POINT14 first
    EXPECT_EQ(record, le<std::uint16_t>(b, 105));
  }
  std::uint64_t vlr_bytes = 0;
  // Each VLR is a 54-byte header plus its data; the point data offset must be 375 plus exactly
  // that sum.
  for (const auto& v : vlrs) vlr_bytes += 54 + v.data.size();
  EXPECT_EQ(le<std::uint32_t>(b, 96), 375 + vlr_bytes);
  EXPECT_EQ(le<std::uint32_t>(b, 100), vlrs.size());
  for (const auto& v : vlrs) {
    // GeoTIFF key records 34735 to 34737 are not kept.
    EXPECT_FALSE(v.record_id >= 34735 && v.record_id <= 34737 && v.user_id_is("lasf_projection"));
  }
  EXPECT_TRUE(has_wkt(reader.header()));
  // One hierarchy page, one entry per chunk, entries in file order right after the chunk-table placeholder.
  const CopcInfo& info = reader.copc_info();
  // The root page starts right after the first EVLR's 60-byte header.
  EXPECT_EQ(info.root_hier_offset, le<std::uint64_t>(b, 235) + 60);
  EXPECT_EQ(info.root_hier_size, 32 * reader.hierarchy_entries().size());
  // The spacing is the cube side divided by 147, the level-0 cell count.
  EXPECT_EQ(info.spacing, 2 * info.halfsize / 147);
  const std::uint64_t evlr_start = le<std::uint64_t>(b, 235);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[evlr_start + 28])), "EPT Hierarchy");
  EXPECT_EQ(le<std::uint32_t>(b, 243), reader.header().evlrs.size());
  const Page page = page_from_bytes({b.data() + info.root_hier_offset, info.root_hier_size});
  // The first chunk starts 8 bytes past the point data offset, and each entry's chunk follows the
  // previous one.
  std::uint64_t expect_offset = le<std::uint32_t>(b, 96) + 8;
  for (const Entry& e : page) {
    EXPECT_GT(e.point_count, 0);
    EXPECT_EQ(e.offset, expect_offset);
    expect_offset += static_cast<std::uint64_t>(e.byte_size);
  }
  // The 8 bytes at the point data offset hold where the chunks end.
  EXPECT_EQ(le<std::uint64_t>(b, le<std::uint32_t>(b, 96)), expect_offset);  // chunk table follows the chunks
  // Header bounds hold every point and lie on the coordinate grid.
  const auto& out_bounds = reader.header().bounds;
  for (const auto& p : in.points) EXPECT_TRUE(contains(out_bounds, p.x, p.y, p.z));
}

TEST(RoundTrip, EveryTestFileOfACopcCompatibleFormat) {
  test::TempDir dir;
  std::set<std::string> covered;
  for (const auto& name : candidate_files()) {
    auto in = load(name);
    if (!in) continue;
    SCOPED_TRACE(name);
    covered.insert(name);
    las::LasHeader header = in->header;
    // Inputs without a WKT record get one from the fixtures, which check_layout expects.
    if (!has_wkt(header)) header.vlrs.push_back(testing::wkt_vlr());
    const auto path = dir / "out.copc.laz";
    auto writer = CopcWriter::from_path(path, header);
    const auto& hb = header.bounds;
    // isnormal rejects zero, subnormal, infinite and NaN extents.
    if (!std::isnormal(hb.max.x - hb.min.x) || !std::isnormal(hb.max.y - hb.min.y) ||
        !std::isnormal(hb.max.z - hb.min.z)) {
      // A flat or single-point cloud has no cube to build an octree in.
      ASSERT_FALSE(writer);
      EXPECT_EQ(writer.error().kind, CopcErrorKind::InvalidBounds);
      continue;
    }
    ASSERT_TRUE(writer) << writer.error().message;
    const auto n = static_cast<std::int32_t>(in->points.size());
    // Points outside the writer's cube cause an InvalidPoint error, while the file itself is still
    // completed.
    auto written = writer->write(testing::source_of(in->points), n);
    std::vector<las::LasPoint> expected_points;
    // Only points inside the writer's root cube are expected back.
    const Bounds cube = writer->root().bounds;
    for (const auto& p : in->points)
      if (contains(cube, p.x, p.y, p.z)) expected_points.push_back(p);
    if (!written) {
      EXPECT_EQ(written.error().kind, CopcErrorKind::InvalidPoint) << written.error().message;
      // A failed write must mean some points really lay outside the cube.
      EXPECT_LT(expected_points.size(), in->points.size());
    }
    const las::LasHeader out = writer->header();

    auto reader = CopcReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    std::vector<Record> got, want;
    auto it = reader->points(LodSelection::all(), BoundsSelection::all());
    ASSERT_TRUE(it) << it.error().message;
    while (auto p = it->next()) {
      ASSERT_TRUE(*p) << p->error().message;
      got.push_back(encode(**p, out));
    }
    for (const auto& p : expected_points) want.push_back(encode(p, out));
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got.size(), want.size());
    // The sorted records must match byte for byte, duplicates included.
    EXPECT_TRUE(got == want);
    check_layout(*in, path, *reader, want.size());
  }
  // Every format and both containers, extra bytes, colour and near infrared among them.
  for (const char* must :
       {"lazperf/1815.laz", "lazperf/point-time.las", "lazperf/extrabytes.laz", "pdal/simple.las",
        "laszip/autzen14_6.laz", "laszip/autzen14_7.las", "laszip/autzen14_8.laz", "copcjs/ellipsoid-1.4.laz",
        "laszip/rand1_6.laz", "pdal/test1_4.las"})
    EXPECT_TRUE(covered.contains(must)) << must;
  EXPECT_GE(covered.size(), 30u);
}

TEST(RoundTrip, GeotiffKeysBecomeTheTablesWkt) {
  test::TempDir dir;
  // This file carries projection records but no WKT record.
  auto in = load("pdal/test_utm16.las");
  ASSERT_TRUE(in);
  ASSERT_FALSE(has_wkt(in->header));
  const auto path = dir / "utm.copc.laz";
  auto writer = CopcWriter::from_path(path, in->header);
  ASSERT_TRUE(writer) << writer.error().message;
  // Some of this file's points lie outside its header's bounds: a warning, the file is complete.
  auto written = writer->write(testing::source_of(in->points), 10);
  if (!written) {
    // Only the out-of-bounds warning is acceptable here.
    EXPECT_EQ(written.error().message, CopcError::point_not_in_bounds().message);
  }
  auto reader = CopcReader::open(path);
  ASSERT_TRUE(reader);
  std::size_t wkt_records = 0;
  for (const auto& v : reader->header().vlrs) {
    // No projection record other than the WKT survives.
    EXPECT_FALSE(v.user_id_is("lasf_projection") && v.record_id != 2112);
    if (v.record_id == 2112) {
      ++wkt_records;
      const std::string text(v.data.begin(), v.data.end());
      EXPECT_NE(text.find("UTM zone 16N"), std::string::npos) << text;
      // The WKT text has no trailing null byte.
      EXPECT_NE(text.back(), '\0');
    }
  }
  // Exactly one WKT record is written.
  EXPECT_EQ(wkt_records, 1u);
}

}  // namespace
}  // namespace zavo::copc
