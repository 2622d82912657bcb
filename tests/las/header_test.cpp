// Headers, VLRs and EVLRs: reading malformed input, the raw form, validation, the writer's bookkeeping.
#include "las/header.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "las/reader.hpp"
#include "las/writer.hpp"
#include "las_test_util.hpp"

namespace zavo::las {
namespace {

using zavo::test::read_bytes;
using zavo::test::TempDir;
using zavo::test::testdata;
using zavo::test::write_bytes;

// Copies the value's in-memory bytes over the file image at the given offset, which gives the
// little-endian layout of LAS fields on a little-endian host; there is no bounds check, so at plus
// sizeof(T) must lie within bytes.
template <class T>
void put(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// A file that opens yields "(opened)", so a case expected to be refused fails its EXPECT_EQ with a
// readable value instead of an empty string.
std::string open_error(const std::filesystem::path& path) {
  auto r = LasReader::open(path);
  return r ? std::string("(opened)") : r.error().message;
}

// A LAS 1.4 file with two VLRs, three points and two EVLRs, written by our writer.
std::vector<std::uint8_t> small_14_file(const TempDir& dir) {
  // Format 6 records are 30 bytes each, which the EVLR test relies on when it computes where the
  // EVLRs start. The first EVLR's 70,000 bytes exceed what a 16-bit VLR length can hold, a size
  // only an EVLR can carry.
  LasHeader h;
  h.version = {1, 4};
  h.point_format = *PointFormat::from_number(6);
  h.transforms = {{0.01, 100}, {0.01, 200}, {0.01, 0}};
  h.vlrs = {Vlr{"first", 1, "one", {1, 2, 3}}, Vlr{"second", 2, "two", {}}};
  h.evlrs = {Vlr{"big", 7, "seven", std::vector<std::uint8_t>(70000, 5)}, Vlr{"tail", 8, "eight", {9}}};
  auto w = LasWriter::create(dir / "small14.las", h);
  EXPECT_TRUE(w) << w.error().message;
  for (int i = 0; i < 3; ++i) {
    LasPoint p;
    p.x = 100 + i;
    p.y = 200 - i;
    p.z = i * 0.5;
    p.return_number = static_cast<std::uint8_t>(i);
    p.gps_time = i;
    EXPECT_TRUE(w->write(p));
  }
  EXPECT_TRUE(w->close());
  return read_bytes(dir / "small14.las");
}

// Each case changes one field of an otherwise valid file. Offsets: 94 header size, 96 offset to
// point data, 104 format byte, 105 record length, 24 version major. Setting byte 24 to 2 while the
// minor byte stays 2 gives "2.2". The value 226 is one below the 227-byte LAS 1.2 header. At 227 +
// 20, the first VLR header begins at 227, and its length field follows 2 reserved bytes, a 16-byte
// user id and a 2-byte record id.
TEST(LasHeaderRead, MalformedHeadersAreRefusedWithTheirReason) {
  TempDir dir;
  const auto simple = read_bytes(testdata("pdal/simple.las"));    // LAS 1.2, format 3, no VLRs
  const auto with_vlrs = read_bytes(testdata("pdal/utm15.las"));  // two VLRs, offset 438
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* base;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
    std::string error;
  };
  const Case cases[] = {
      {"signature", &simple, [](auto& b) { b[3] = 'G'; }, "the file signature is not 'LASF': \"LASG\""},
      {"zip", &simple, [](auto& b) { std::memcpy(b.data(), "PK\x03\x04", 4); },
       "the file signature is not 'LASF': \"PK\\x03\\x04\""},
      {"offset", &simple, [](auto& b) { put<std::uint32_t>(b, 96, 226); },
       "offset to the point data is too small: 226"},
      {"header size", &simple, [](auto& b) { put<std::uint16_t>(b, 94, 200); },
       "the header size 200 is smaller than the 227 bytes of a LAS 1.2 header"},
      {"version", &simple, [](auto& b) { b[24] = 2; }, "unsupported LAS version 2.2"},
      {"format", &simple, [](auto& b) { b[104] = 11; }, "invalid format number: 11"},
      {"record length", &simple, [](auto& b) { put<std::uint16_t>(b, 105, 20); },
       "the point record length 20 is shorter than the 34 bytes of point format 3"},
      {"truncated header", &simple, [](auto& b) { b.resize(100); },
       "the LAS header is truncated: failed to fill whole buffer"},
      {"offset past end", &simple, [](auto& b) { put<std::uint32_t>(b, 96, 4000000000u); },
       "the point data offset 4000000000 lies beyond the end of the file (36437 bytes)"},
      {"vlr past points", &with_vlrs, [](auto& b) { put<std::uint16_t>(b, 227 + 20, 1000); },
       "vlr 1 of 2 (1000 bytes) runs past the start of the point data at 438"},
      {"compressed bit", &simple, [](auto& b) { b[104] |= 0x80; },
       "the point format is marked as compressed but the file has no 'laszip encoded' record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = *c.base;
    // The base is copied for every case, so each mutation is tested alone and none builds on an
    // earlier one.
    c.mutate(bytes);
    write_bytes(dir / "bad.las", bytes);
    EXPECT_EQ(open_error(dir / "bad.las"), c.error);
  }
  // A file that does not exist reports the operating system's error text.
  EXPECT_EQ(open_error(dir / "missing.las"), "No such file or directory (os error 2)");
}

TEST(LasHeaderRead, EvlrsAreReadAndTheirSizesChecked) {
  TempDir dir;
  // In a LAS 1.4 header, offset 235 holds the 8-byte start of the first EVLR and offset 243 the
  // 4-byte EVLR count.
  const auto bytes = small_14_file(dir);
  auto reader = LasReader::open(dir / "small14.las");
  ASSERT_TRUE(reader) << reader.error().message;
  const LasHeader& h = reader->header();
  ASSERT_EQ(h.evlrs.size(), 2u);
  EXPECT_EQ(h.evlrs[0].data.size(), 70000u);
  EXPECT_EQ(h.evlrs[1], (Vlr{"tail", 8, "eight", {9}}));
  ASSERT_EQ(h.vlrs.size(), 2u);
  EXPECT_EQ(h.vlrs[0], (Vlr{"first", 1, "one", {1, 2, 3}}));
  // The EVLRs follow the points directly.
  std::uint64_t evlr_start;
  std::memcpy(&evlr_start, bytes.data() + 235, 8);
  std::uint32_t offset;
  std::memcpy(&offset, bytes.data() + 96, 4);
  // Three format 6 records of 30 bytes each: the EVLRs start 90 bytes past the point data offset.
  EXPECT_EQ(evlr_start, offset + 3 * 30u);
  // Each EVLR has a 60-byte header: 60 + 70,000 for the first and 60 + 1 for the second end the
  // file.
  EXPECT_EQ(bytes.size(), evlr_start + 60 + 70000 + 60 + 1);

  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> mutate;
    std::string error;
  };
  const std::size_t size = bytes.size();
  // "count" claims a third EVLR where only two exist. "billion" must fail at record 3 instead of
  // trusting the count. "length" writes 2^40 = 1099511627776 into the first EVLR's length field,
  // 20 bytes into its header. "start" moves the start to 2^33 = 8589934592, past the end.
  const Case cases[] = {
      {"count", [](auto& b) { put<std::uint32_t>(b, 243, 3); },
       fmt::format("evlr 3 of 3 lies past the end of the file ({} bytes)", size)},
      {"billion", [](auto& b) { put<std::uint32_t>(b, 243, 1000000000u); },
       fmt::format("evlr 3 of 1000000000 lies past the end of the file ({} bytes)", size)},
      {"length", [&](auto& b) { put<std::uint64_t>(b, evlr_start + 20, 1ull << 40); },
       fmt::format("evlr 1 of 2 (1099511627776 bytes) runs past the end of the file ({} bytes)", size)},
      {"start", [](auto& b) { put<std::uint64_t>(b, 235, 1ull << 33); },
       fmt::format("the EVLRs start at 8589934592, beyond the end of the file ({} bytes)", size)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = bytes;
    c.mutate(bad);
    write_bytes(dir / "bad.las", bad);
    EXPECT_EQ(open_error(dir / "bad.las"), c.error);
  }
  // A zero start or a zero count means no EVLRs.
  auto none = bytes;
  // Only the start is zeroed while the count stays 2, and the reader still reports no EVLRs.
  put<std::uint64_t>(none, 235, 0);
  write_bytes(dir / "none.las", none);
  auto r = LasReader::open(dir / "none.las");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->header().evlrs.empty());
}

TEST(LasHeaderRead, OverstatedVlrCountsReadTheRecordsThatExist) {
  // The header announces 3 VLRs but the file holds 2; the reader keeps the 2 it finds and still
  // reads all 10 points.
  auto bad_count = LasReader::open(testdata("pdal/bad_vlr_count.las"));  // announces 3, holds 2
  ASSERT_TRUE(bad_count) << bad_count.error().message;
  EXPECT_EQ(bad_count->header().vlrs.size(), 2u);
  EXPECT_EQ(test::read_all(*bad_count).points.size(), 10u);

  // A VLR count over a billion opens without error and yields no VLRs.
  auto garbage = LasReader::open(testdata("pdal/garbage_nVariableLength.las"));  // announces 1,069,128,089
  ASSERT_TRUE(garbage) << garbage.error().message;
  EXPECT_TRUE(garbage->header().vlrs.empty());

  // Bytes between the VLRs and the points are kept (LAS 1.0 start-of-data marker, unused space).
  auto haystack = LasReader::open(testdata("npm/Haystack_Rock.las"));
  ASSERT_TRUE(haystack);
  // Haystack_Rock keeps the two bytes 0xCC 0xDD that sit between its VLRs and its points;
  // epsg_4326 keeps 377 such bytes.
  EXPECT_EQ(haystack->header().vlr_padding, (std::vector<std::uint8_t>{0xCC, 0xDD}));
  auto epsg = LasReader::open(testdata("pdal/epsg_4326.las"));
  ASSERT_TRUE(epsg);
  EXPECT_EQ(epsg->header().vlr_padding.size(), 377u);
}

TEST(LasReader, TruncatedPointDataEndsWithOneErrorItem) {
  TempDir dir;
  auto bytes = read_bytes(testdata("pdal/simple.las"));  // 1065 records of 34 bytes at 227
  // Keeps 1,000 whole records plus 17 of the 34 bytes of record 1,001, so the cut falls inside a
  // record.
  bytes.resize(227 + 34 * 1000 + 17);
  write_bytes(dir / "cut.las", bytes);
  auto reader = LasReader::open(dir / "cut.las");
  ASSERT_TRUE(reader);
  // value() unwraps the optional; ASSERT_TRUE then checks that each of the first 1,000 items is a
  // point and not an error.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(reader->next().value());
  auto item = reader->next();
  ASSERT_TRUE(item);
  ASSERT_FALSE(*item);
  EXPECT_EQ(item->error().message,
            "the file ends inside the point data: point record 1001 of 1065 is missing");
  // After its single error item the reader is finished: both next and next_raw report the end.
  EXPECT_FALSE(reader->next());
  EXPECT_FALSE(reader->next_raw());
}

TEST(LasReader, RawRecordsAndPointsAgree) {
  auto reader = LasReader::open(testdata("pdal/extrabytes.las"));
  ASSERT_TRUE(reader);
  const LasHeader h = reader->header();
  EXPECT_EQ(h.point_format.extra_bytes, 27);
  auto block = test::record_block(testdata("pdal/extrabytes.las"), h.number_of_points);
  // Each raw record from the reader must equal the same slice taken straight from the file,
  // including the 27 extra bytes that decode_point carries into the point.
  for (std::size_t i = 0; i < block.count(); ++i) {
    auto raw = reader->next_raw();
    ASSERT_TRUE(raw && *raw);
    ASSERT_TRUE(std::ranges::equal(**raw, block.record(i))) << i;
  }
  EXPECT_EQ(reader->remaining(), 0u);
  EXPECT_FALSE(reader->next_raw());
  auto p = decode_point(block.record(0), h.point_format, h.transforms);
  EXPECT_EQ(p.extra_bytes.size(), 27u);
}

TEST(LasHeaderRaw, RoundTripAndLimits) {
  auto reader = LasReader::open(testdata("pdal/test1_4.las"));
  ASSERT_TRUE(reader);
  const LasHeader& h = reader->header();
  // test1_4 is a LAS 1.4 format 6 file: a 375-byte header, point data at 2305, and its 1,000-point
  // count in the large-file fields.
  auto raw = h.to_raw();
  ASSERT_TRUE(raw) << raw.error().message;
  EXPECT_EQ(raw->offset_to_point_data, 2305u);
  EXPECT_EQ(raw->point_data_record_format, 6);
  EXPECT_EQ(raw->header_size, 375);
  EXPECT_EQ(raw->large_file->number_of_point_records, 1000u);
  auto builder = HeaderBuilder::from_raw(*raw);
  ASSERT_TRUE(builder);
  // The VLRs and the padding after them are set from h before building, so the built header can
  // equal h in every field.
  builder->header.vlrs = h.vlrs;
  builder->header.vlr_padding = h.vlr_padding;
  auto built = builder->build();
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, h);

  // Counts beyond 32 bits: LAS 1.4 stores 0 in the legacy fields, older versions cannot store them.
  LasHeader big = h;
  // 5,000,000,000 exceeds 4,294,967,295, the largest 32-bit count. LAS 1.4 writes 0 to the legacy
  // total and by-return fields and keeps the true count in the large-file field.
  big.number_of_points = 5'000'000'000ull;
  big.number_of_points_by_return[0] = 5'000'000'000ull;
  auto big_raw = big.to_raw();
  ASSERT_TRUE(big_raw);
  EXPECT_EQ(big_raw->number_of_point_records, 0u);
  EXPECT_EQ(big_raw->number_of_points_by_return[0], 0u);
  EXPECT_EQ(big_raw->large_file->number_of_point_records, 5'000'000'000ull);
  // The same count in a LAS 1.2 header with format 1 is refused, naming that maximum.
  big.version = {1, 2};
  big.point_format = *PointFormat::from_number(1);
  EXPECT_EQ(big.to_raw().error().message, "LAS 1.2 cannot store 5000000000 points: at most 4294967295");

  // Bounds must be expressible on the coordinate grid.
  LasHeader far = h;
  // A bound of 1e12 does not fit the coordinate grid of test1_4's transforms, so the error starts
  // with "the transform ". Setting the point count to 0 skips the bounds check.
  far.bounds.max.x = 1e12;
  EXPECT_EQ(far.to_raw().error().message.rfind("the transform ", 0), 0u);
  far.number_of_points = 0;  // bounds of no points are not checked
  EXPECT_TRUE(far.to_raw());

  // The compressed flag travels in bit 7 of the format byte.
  LasHeader laz = h;
  laz.point_format.is_compressed = true;
  // Format 6 with bit 7 set: 0x06 | 0x80 = 0x86.
  EXPECT_EQ(laz.to_raw()->point_data_record_format, 0x86);
}

TEST(LasHeaderRaw, WriteChecksTheHeaderSizeAndZeroesAbsentFields) {
  TempDir dir;
  auto reader = LasReader::open(testdata("pdal/simple.las"));
  ASSERT_TRUE(reader);
  auto raw = reader->header().to_raw();
  ASSERT_TRUE(raw);
  // A 1.2 header relabelled as 1.4 keeps its 227-byte size, while 1.4 needs 375 bytes plus
  // padding, so write refuses. Setting the size and offset to 375 lets it write exactly 375 bytes.
  raw->version_minor = 4;  // upgraded without the 1.4 fields
  {
    auto out = io::FileWriter::create(dir / "raw.bin");
    ASSERT_TRUE(out);
    auto w = raw->write(*out);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message,
              "the header size 227 is not the 375 bytes of a LAS 1.4 header plus 0 bytes of padding");
    raw->header_size = 375;
    raw->offset_to_point_data = 375;
    ASSERT_TRUE(raw->write(*out));
  }
  auto in = io::FileReader::open(dir / "raw.bin");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->size(), 375u);
  auto back = RawHeader::read(*in);
  ASSERT_TRUE(back) << back.error().message;
  // The 1.2 source's point count survives, and the 1.4-only fields read back as zero.
  EXPECT_EQ(back->number_of_point_records, 1065u);
  EXPECT_EQ(back->start_of_waveform_data_packet_record, 0u);
  EXPECT_EQ(back->evlr->number_of_evlrs, 0u);
  EXPECT_EQ(back->large_file->number_of_point_records, 0u);
}

TEST(LasHeaderValidate, FieldsMustSuitTheVersion) {
  LasHeader base;  // LAS 1.2, format 0
  ASSERT_TRUE(base.validate());
  struct Case {
    const char* name;
    std::function<void(LasHeader&)> mutate;
    std::string error;
  };
  // Each case breaks one rule of the 1.2 base. 1 << 32 = 4294967296 is one point past the 32-bit
  // limit, 65,536 bytes is one past a 16-bit VLR length, and 33 bytes is one past the 32-byte
  // software field.
  const Case cases[] = {
      {"extended format", [](auto& h) { h.point_format = *PointFormat::from_number(6); },
       "point format 6 needs LAS 1.4, not LAS 1.2"},
      {"waveform", [](auto& h) { h.point_format = *PointFormat::from_number(4); },
       "point format 4 needs LAS 1.3 or later, not LAS 1.2"},
      {"evlrs", [](auto& h) { h.evlrs.push_back(Vlr{}); }, "EVLRs need LAS 1.4, not LAS 1.2"},
      {"count", [](auto& h) { h.number_of_points = 1ull << 32; },
       "LAS 1.2 cannot count 4294967296 points: at most 4294967295"},
      {"vlr",
       [](auto& h) {
         h.vlrs.push_back(Vlr{"big", 1, "", std::vector<std::uint8_t>(65536)});
       },
       "the vlr is too long: 65536"},
      {"version",
       [](auto& h) {
         h.version = {1, 5};
       },
       "unsupported LAS version 1.5"},
      {"software", [](auto& h) { h.generating_software = std::string(33, 'x'); },
       "the generating software is longer than 32 bytes: " + std::string(33, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh builder from the valid base for every case, so exactly one rule is broken each time.
    HeaderBuilder b{base};
    c.mutate(b.header);
    auto built = b.build();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message, c.error);
  }
  // The counterpart: LAS 1.4 accepts format 10 and a 70,000-byte record when it is an EVLR.
  HeaderBuilder fine{base};
  fine.header.version = {1, 4};
  fine.header.point_format = *PointFormat::from_number(10);
  fine.header.evlrs.push_back(Vlr{"x", 1, "", std::vector<std::uint8_t>(70000)});
  EXPECT_TRUE(fine.build());
}

TEST(LasHeader, AddPointWidensAndCountsReturns) {
  LasHeader h;
  // x = -1 lowers the minimum and z = 20 raises the maximum, while y = 5 lies inside and changes
  // nothing.
  h.bounds = {{0, 0, 0}, {10, 10, 10}};
  LasPoint p;
  p.x = -1, p.y = 5, p.z = 20;
  // A return number n is counted at index n - 1, so 2 lands at index 1 and 15 at index 14; return
  // number 0 adds only to the total.
  p.return_number = 2;
  h.add_point(p);
  p.return_number = 0;  // counted only in the total
  h.add_point(p);
  p.return_number = 15;
  h.add_point(p);
  EXPECT_EQ(h.number_of_points, 3u);
  EXPECT_EQ(h.number_of_points_by_return[1], 1u);
  EXPECT_EQ(h.number_of_points_by_return[14], 1u);
  EXPECT_EQ(h.bounds, (Bounds3{{-1, 0, 0}, {10, 10, 20}}));
  // After clearing, the next point sets the bounds to itself rather than widening from the
  // previous box.
  h.clear_point_statistics();
  h.add_point(p);
  EXPECT_EQ(h.bounds, (Bounds3{{-1, 5, 20}, {-1, 5, 20}}));
}

TEST(LasWriter, CountsAndBoundsComeFromTheWrittenPoints) {
  TempDir dir;
  auto source = LasReader::open(testdata("pdal/autzen-thin-srs.las"));
  ASSERT_TRUE(source);
  LasHeader h = source->header();
  // The stale count and bounds must be replaced by values taken from the written points.
  h.number_of_points = 12345;  // stale statistics are replaced
  h.bounds = {{0, 0, 0}, {1, 1, 1}};
  auto w = LasWriter::create(dir / "out.las", h);
  ASSERT_TRUE(w);
  LasPoint p;
  p.color = Color{};
  p.gps_time = 0;
  // At scale 0.01, x = 636000.004 is stored as 636000.00, and z = 380.126 becomes 380.13; the
  // bounds read back are those stored values.
  p.x = 636000.004;  // stored as 636000.00 at scale 0.01
  p.y = 849000;
  p.z = 400;
  p.return_number = 1;
  ASSERT_TRUE(w->write(p));
  p.x = 636100;
  p.z = 380.126;
  p.return_number = 3;
  ASSERT_TRUE(w->write(p));
  // A point off the grid is refused and adds nothing to the count or bounds, so the file holds 2
  // points.
  p.x = 1e12;  // does not fit the grid: refused and not counted
  EXPECT_FALSE(w->write(p));
  ASSERT_TRUE(w->close());
  // Closing again succeeds with no effect; writing after the close is refused.
  EXPECT_TRUE(w->close());  // a second close does nothing
  EXPECT_FALSE(w->write(p));

  auto back = LasReader::open(dir / "out.las");
  ASSERT_TRUE(back);
  const LasHeader& b = back->header();
  EXPECT_EQ(b.number_of_points, 2u);
  EXPECT_EQ(b.number_of_points_by_return[0], 1u);
  EXPECT_EQ(b.number_of_points_by_return[2], 1u);
  EXPECT_EQ(b.bounds.min, (Vector3{636000, 849000, 380.13}));
  EXPECT_EQ(b.bounds.max, (Vector3{636100, 849000, 400}));
  EXPECT_EQ(b.vlrs, h.vlrs);
}

TEST(LasWriter, EmptyFileAndStaleCompressionRecords) {
  TempDir dir;
  LasHeader h;
  // An offset of 1e12 would put even zero bounds off the grid, but with no points the bounds are
  // not checked.
  h.transforms.x.offset = 1e12;  // zero bounds would not fit this grid; no points means no check
  h.point_format.is_compressed = true;
  // The compression flag and the "LASzip encoded" record are set to confirm the writer drops both:
  // the file reads back uncompressed with only the "keep" VLR.
  h.vlrs.push_back(Vlr{"LASzip encoded", 22204, "", {1, 2}});
  h.vlrs.push_back(Vlr{"keep", 1, "", {}});
  {
    auto w = LasWriter::create(dir / "empty.las", h);
    ASSERT_TRUE(w) << w.error().message;
  }  // closed by the destructor
  auto r = LasReader::open(dir / "empty.las");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->header().number_of_points, 0u);
  EXPECT_EQ(r->header().bounds, Bounds3{});
  EXPECT_FALSE(r->header().point_format.is_compressed);
  ASSERT_EQ(r->header().vlrs.size(), 1u);
  EXPECT_EQ(r->header().vlrs[0].user_id, "keep");
  EXPECT_FALSE(r->next());
  // 227 header bytes plus the 54-byte header of the one data-less VLR; no point records follow.
  EXPECT_EQ(read_bytes(dir / "empty.las").size(), 227u + 54u);

  LasHeader bad = h;
  bad.point_format = *PointFormat::from_number(7);  // needs LAS 1.4
  // Format 7 with the default LAS 1.2 version is refused before any file is created.
  EXPECT_FALSE(LasWriter::create(dir / "bad.las", bad));
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.las"));  // nothing created for a refused header
}

TEST(Vlr, UserIdComparisonIgnoresCaseOfTheWholeId) {
  // The whole id must match ignoring case: a prefix fails, and so does the stored id with a
  // trailing space.
  Vlr v{"LASF_Projection", 2112, "", {}};
  EXPECT_TRUE(v.user_id_is("lasf_projection"));
  EXPECT_FALSE(v.user_id_is("lasf_proj"));
  EXPECT_FALSE((Vlr{"LASF_Projection ", 2112, "", {}}.user_id_is("lasf_projection")));
  // A VLR with no data is its 54-byte header alone. The user id starts after 2 reserved bytes, and
  // the record id sits at bytes 18 and 19.
  auto bytes = vlr_bytes(v);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 54u);
  // "LASF_Projection" is 15 characters, so the 16-byte id field ends in a zero byte and the string
  // stops there.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes->data() + 2)), "LASF_Projection");
  EXPECT_EQ((*bytes)[18], 0x40);  // 2112 little-endian
  EXPECT_EQ((*bytes)[19], 0x08);
  // 17 characters exceed the 16-byte id field, and the VLR is refused.
  auto long_id = vlr_bytes(Vlr{std::string(17, 'a'), 1, "", {}});
  EXPECT_FALSE(long_id);
  // An EVLR's 60-byte header plus its single data byte gives 61 bytes.
  EXPECT_EQ(evlr_bytes(Vlr{"x", 1, "", {7}}).size(), 61u);
}

}  // namespace
}  // namespace zavo::las
