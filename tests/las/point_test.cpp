// Point formats, transforms and the record codec.
#include "las/point.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

namespace zavo::las {
namespace {

// Scale 1 and offset 0 on every axis, so stored integers equal coordinates and codec tests compare
// raw bytes to point fields without rounding.
const Transforms kUnit{{1, 0}, {1, 0}, {1, 0}};

// Each format number must give its base length and attribute flags; with no extra bytes len()
// equals base_len(), and to_number() must give back the number.
TEST(PointFormat, AttributesAndLengthsOfFormats0To10) {
  struct Row {
    std::uint8_t n;
    std::uint16_t len;
    bool gps, color, extended, waveform, nir;
  };
  // Rows give number, length, then GPS, colour, extended, waveform and NIR as 0 or 1. Lengths add
  // up from the flags: format 3 is 20 + 8 GPS + 6 colour = 34, and format 10 is 30 + 8 + 29
  // waveform = 67.
  const Row rows[] = {{0, 20, 0, 0, 0, 0, 0}, {1, 28, 1, 0, 0, 0, 0}, {2, 26, 0, 1, 0, 0, 0},
                      {3, 34, 1, 1, 0, 0, 0}, {4, 57, 1, 0, 0, 1, 0}, {5, 63, 1, 1, 0, 1, 0},
                      {6, 30, 1, 0, 1, 0, 0}, {7, 36, 1, 1, 1, 0, 0}, {8, 38, 1, 1, 1, 0, 1},
                      {9, 59, 1, 0, 1, 1, 0}, {10, 67, 1, 1, 1, 1, 1}};
  for (const Row& row : rows) {
    // The cast makes the trace print the format as a number rather than as a character.
    SCOPED_TRACE(int(row.n));
    auto f = PointFormat::from_number(row.n);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->base_len(), row.len);
    EXPECT_EQ(f->len(), row.len);
    EXPECT_EQ(f->has_gps_time, row.gps);
    EXPECT_EQ(f->has_color, row.color);
    EXPECT_EQ(f->is_extended, row.extended);
    EXPECT_EQ(f->has_waveform, row.waveform);
    EXPECT_EQ(f->has_nir, row.nir);
    EXPECT_FALSE(f->is_compressed);
    EXPECT_EQ(*f->to_number(), row.n);
  }
}

TEST(PointFormat, HeaderByteAndRecordLength) {
  // The high bit marks compression and the low bits give the format; record length minus the base
  // gives extra bytes, here 40 - 34 = 6.
  auto f = PointFormat::from_header(0x83, 40);  // compressed format 3 with 6 extra bytes
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_compressed);
  EXPECT_EQ(f->extra_bytes, 6);
  EXPECT_EQ(f->len(), 40);
  EXPECT_EQ(*f->to_number(), 3);
  auto old_laz = PointFormat::from_header(0xC1, 28);  // bit 6, set by some old compressors, is ignored
  ASSERT_TRUE(old_laz);
  EXPECT_EQ(*old_laz->to_number(), 1);
  EXPECT_TRUE(old_laz->is_compressed);

  // A record length below the format's base is refused, and the message names both lengths.
  auto short_record = PointFormat::from_header(6, 29);
  ASSERT_FALSE(short_record);
  EXPECT_EQ(short_record.error().message,
            "the point record length 29 is shorter than the 30 bytes of point format 6");
  // Numbers above 10 are refused both through the header and through from_number().
  EXPECT_EQ(PointFormat::from_header(11, 100).error().message, "invalid format number: 11");
  EXPECT_EQ(PointFormat::from_number(255).error().message, "invalid format number: 255");
  EXPECT_EQ(invalid_point_format_error(2).message, "invalid point format: point format 2");
}

// debug() prints all seven fields in declaration order, and to_number() embeds that rendering in
// its error.
TEST(PointFormat, DebugRenderingAndInvalidCombination) {
  PointFormat f = *PointFormat::from_number(7);
  f.extra_bytes = 3;
  f.is_compressed = true;
  EXPECT_EQ(
      f.debug(),
      "PointFormat { has_gps_time: true, has_color: true, is_extended: true, has_waveform: false, has_nir: "
      "false, extra_bytes: 3, is_compressed: true }");
  // A default format has every flag off, so NIR alone matches no format number.
  PointFormat nir_only;
  nir_only.has_nir = true;  // near infrared exists only in formats 8 and 10
  auto n = nir_only.to_number();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message, "invalid point format: " + nir_only.debug());
}

TEST(Transform, InverseRoundsHalvesAwayFromZero) {
  const Transform t{0.5, 10};
  // Pairs of value and expected raw integer, computed as (value - offset) / scale and rounded away
  // from zero. For example 10.25 gives 0.5 and so 1, 11.25 gives 2.5 and so 3, and 10.2 gives 0.4
  // and so 0. The last pair lands exactly on INT32_MAX, which is still accepted.
  const std::pair<double, std::int32_t> cases[] = {{10, 0},
                                                   {10.25, 1},
                                                   {9.75, -1},
                                                   {10.2, 0},
                                                   {11.25, 3},
                                                   {8.75, -3},
                                                   {10 + 0.5 * 2147483647, 2147483647}};
  for (auto [value, raw] : cases) EXPECT_EQ(*t.inverse(value), raw) << value;
  // NaN maps to 0 rather than an error; direct(4) is 4 * 0.5 + 10 = 12.
  EXPECT_EQ(*t.inverse(std::nan("")), 0);
  EXPECT_EQ(t.direct(4), 12);
}

TEST(Transform, InverseOverflowIsAnError) {
  const Transform t{0.01, 0};
  // 3e7 / 0.01 is 3e9, above INT32_MAX, and the message names the transform and the scaled value.
  auto r = t.inverse(3e7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "the transform (scale 0.01, offset 0) cannot be inversely applied to 3000000000");
  EXPECT_FALSE(t.inverse(-21474836.49));  // rounds to -2147483649
  // -21474836.48 / 0.01 is exactly INT32_MIN, so this bound is accepted.
  EXPECT_TRUE(t.inverse(-21474836.48));
  EXPECT_FALSE(t.inverse(std::numeric_limits<double>::infinity()));
}

TEST(Bounds, GrowIgnoresNaN) {
  Bounds3 b = Bounds3::empty();
  b.grow({1, 2, 3});
  // The NaN is skipped on x alone: y = -1 and z = 4 of the same point still widen the bounds.
  b.grow({std::nan(""), -1, 4});
  EXPECT_EQ(b.min, (Vector3{1, -1, 3}));
  EXPECT_EQ(b.max, (Vector3{1, 2, 4}));
}

// A format 3 record with everything set: X Y Z, intensity, returns byte, class byte, scan angle rank,
// user data, point source id, GPS time, colour.
std::array<std::uint8_t, 34> legacy_record(std::uint8_t returns, std::uint8_t class_byte, std::int8_t rank) {
  // Offsets: 0-11 X Y Z as int32, 12-13 intensity, 14 returns, 15 class, 16 rank, 17 user data,
  // 18-19 point source id, 20-27 GPS time, 28-33 RGB.
  std::array<std::uint8_t, 34> r{};
  const std::int32_t xyz[3] = {100, -200, 300};
  std::memcpy(r.data(), xyz, 12);
  // Intensity low byte first, giving 0x1234.
  r[12] = 0x34, r[13] = 0x12;
  r[14] = returns;
  r[15] = class_byte;
  r[16] = static_cast<std::uint8_t>(rank);
  r[17] = 7;
  // Point source id 0x0099; r[19] stays zero.
  r[18] = 0x99;
  const double gps = 123.5;
  std::memcpy(r.data() + 20, &gps, 8);
  const std::uint16_t rgb[3] = {1, 2, 3};
  std::memcpy(r.data() + 28, rgb, 6);
  return r;
}

TEST(PointCodec, LegacyClassByteAndReturnsMapIntoTheExtendedLayout) {
  struct Case {
    std::uint8_t returns, class_byte;
    std::uint8_t classification;
    bool synthetic, key_point, withheld, overlap;
    std::uint8_t ext_returns, ext_flags, ext_class;
  };
  // Legacy bytes hold return and count in three bits each, then scan direction and edge. The class
  // byte holds the class in five bits, then synthetic, key point and withheld. Extended bytes put
  // return and count in nibbles, and the flags byte holds synthetic, key point, withheld and
  // overlap in bits 0-3, with scan direction and edge in bits 6 and 7. For example 0xEB is return
  // 3 of 5 with both high bits, so its extended form is 0x53 with flags 0xC7.
  const Case cases[] = {
      // return 1 of 1, ground
      {0x09, 0x02, 2, false, false, false, false, 0x11, 0x00, 2},
      // return 3 of 5, scan direction and edge bits, synthetic + key point + withheld over class 5
      {0xEB, 0xE5, 5, true, true, true, false, 0x53, 0xC7, 5},
      // class 12 (overlap points) becomes the overlap flag over class 1
      {0x12, 0x0C, 1, false, false, false, true, 0x22, 0x08, 1},
      {0x3F, 0x2C, 1, true, false, false, true, 0x77, 0x09, 1},
      // return number 0 and class 31 survive as they are
      {0x00, 0x1F, 31, false, false, false, false, 0x00, 0x00, 31},
  };
  const PointFormat f3 = *PointFormat::from_number(3);
  const PointFormat f7 = *PointFormat::from_number(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.class_byte));
    auto record = legacy_record(c.returns, c.class_byte, -10);
    // Scan angle rank is -10 in every case so only the returns and class bytes vary.
    LasPoint p = decode_point(record, f3, kUnit);
    EXPECT_EQ(p.return_number, c.returns & 7);
    EXPECT_EQ(p.number_of_returns, (c.returns >> 3) & 7);
    EXPECT_EQ(p.scan_direction == ScanDirection::LeftToRight, (c.returns & 0x40) != 0);
    EXPECT_EQ(p.is_edge_of_flight_line, (c.returns & 0x80) != 0);
    EXPECT_EQ(p.classification, c.classification);
    EXPECT_EQ(p.is_synthetic, c.synthetic);
    EXPECT_EQ(p.is_key_point, c.key_point);
    EXPECT_EQ(p.is_withheld, c.withheld);
    EXPECT_EQ(p.is_overlap, c.overlap);

    std::array<std::uint8_t, 34> again{};
    ASSERT_TRUE(encode_point(p, f3, kUnit, again));
    // Re-encoding must reproduce the original bytes exactly, so class 1 with the overlap flag goes
    // back to legacy class 12.
    EXPECT_EQ(again, record);

    std::array<std::uint8_t, 36> ext{};
    ASSERT_TRUE(encode_point(p, f7, kUnit, ext));
    EXPECT_EQ(ext[14], c.ext_returns);
    EXPECT_EQ(ext[15], c.ext_flags);
    EXPECT_EQ(ext[16], c.ext_class);
    EXPECT_EQ(ext[17], 7);  // user data
    // The extended layout keeps bytes 0-13, then returns, flags, class, user data, a two-byte scan
    // angle at 18 and the point source id at 20.
    EXPECT_EQ(std::memcmp(ext.data(), record.data(), 14), 0);
    EXPECT_EQ(std::memcmp(ext.data() + 20, record.data() + 18, 2), 0);   // point source id
    EXPECT_EQ(std::memcmp(ext.data() + 22, record.data() + 20, 14), 0);  // GPS time and colour
    LasPoint from_ext = decode_point(ext, f7, kUnit);
    EXPECT_NEAR(from_ext.scan_angle, -10, 0.003);  // -1667 steps of 0.006 degrees
    // Only the scan angle changes on the way through the extended format, so the original is
    // copied back before comparing whole points.
    from_ext.scan_angle = p.scan_angle;
    EXPECT_EQ(from_ext, p);
  }
}

TEST(PointCodec, ScanAngleRankBecomesSixThousandthDegreeSteps) {
  const PointFormat f1 = *PointFormat::from_number(1);
  const PointFormat f6 = *PointFormat::from_number(6);
  const std::pair<std::int8_t, std::int16_t> cases[] = {
      {-90, -15000}, {-18, -3000}, {-10, -1667}, {-1, -167}, {0, 0}, {1, 167}, {45, 7500}, {90, 15000}};
  for (auto [rank, steps] : cases) {
    auto record = legacy_record(0x09, 1, rank);
    // A format 1 record is the first 28 bytes of the format 3 record, everything except colour.
    LasPoint p = decode_point(std::span(record).first(28), f1, kUnit);
    EXPECT_EQ(p.scan_angle, rank);
    std::array<std::uint8_t, 30> ext{};
    ASSERT_TRUE(encode_point(p, f6, kUnit, ext));
    std::int16_t stored;
    std::memcpy(&stored, ext.data() + 18, 2);
    EXPECT_EQ(stored, steps) << int(rank);
    // ... and back to a legacy rank.
    std::array<std::uint8_t, 28> legacy{};
    ASSERT_TRUE(encode_point(decode_point(ext, f6, kUnit), f1, kUnit, legacy));
    EXPECT_EQ(static_cast<std::int8_t>(legacy[16]), rank);
  }
  // Every stored extended angle survives decoding and encoding unchanged.
  std::array<std::uint8_t, 30> ext{};
  // All 65536 stored values are tried, so converting to degrees and back to steps is exact for
  // every one of them.
  for (int steps = -32768; steps <= 32767; ++steps) {
    const auto s = static_cast<std::int16_t>(steps);
    std::memcpy(ext.data() + 18, &s, 2);
    std::array<std::uint8_t, 30> out{};
    ASSERT_TRUE(encode_point(decode_point(ext, f6, kUnit), f6, kUnit, out));
    ASSERT_EQ(out, ext) << steps;
  }
}

// Legacy records hold return fields of three bits (at most 7) and a class of five bits (at most
// 31). Format 6 accepts 8 of 8 and class 40, storing the class whole at byte 16. Scanner channel 4
// is refused even by format 6, X = 3e9 overflows int32 under unit scale, and a 10-byte buffer is
// shorter than a 20-byte record.
TEST(PointCodec, ValuesAFieldCannotHoldAreErrors) {
  const PointFormat f0 = *PointFormat::from_number(0);
  const PointFormat f6 = *PointFormat::from_number(6);
  std::array<std::uint8_t, 30> out{};
  LasPoint p;
  p.return_number = 8;
  p.number_of_returns = 8;
  EXPECT_EQ(encode_point(p, f0, kUnit, out).error().message,
            "return 8 of 8 does not fit a legacy point record (at most 7)");
  EXPECT_TRUE(encode_point(p, f6, kUnit, out));
  p = {};
  p.classification = 40;
  EXPECT_EQ(encode_point(p, f0, kUnit, out).error().message,
            "class 40 does not fit a legacy point record (at most 31)");
  EXPECT_TRUE(encode_point(p, f6, kUnit, out));
  EXPECT_EQ(out[16], 40);
  p = {};
  p.scanner_channel = 4;
  EXPECT_FALSE(encode_point(p, f6, kUnit, out));
  p = {};
  p.x = 3e9;
  EXPECT_EQ(encode_point(p, f6, kUnit, out).error().message,
            "the transform (scale 1, offset 0) cannot be inversely applied to 3000000000");
  std::array<std::uint8_t, 10> small{};
  EXPECT_FALSE(encode_point(LasPoint{}, f0, kUnit, small));
}

TEST(PointCodec, MissingAttributesAreZeroAndExtraAttributesDropped) {
  PointFormat f10 = *PointFormat::from_number(10);
  f10.extra_bytes = 4;
  LasPoint p;  // no GPS time, colour, NIR, waveform; two of the four extra bytes
  p.extra_bytes = {0xAA, 0xBB};
  // Prefilling with 0xFF proves the encoder writes zeros itself; the length is 67 + 4 extra bytes
  // = 71.
  std::vector<std::uint8_t> out(f10.len(), 0xFF);
  ASSERT_TRUE(encode_point(p, f10, kUnit, out));
  // Bytes 22 to 66 hold GPS time, colour, NIR and waveform, all absent from the point.
  EXPECT_TRUE(std::all_of(out.begin() + 22, out.begin() + 67, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(out[67], 0xAA);
  EXPECT_EQ(out[68], 0xBB);
  // Extra bytes shorter than the declared field are padded with zeros.
  EXPECT_EQ(out[69], 0);
  EXPECT_EQ(out[70], 0);

  // Decoding a full format 10 record fills every optional attribute, so matches() holds and the
  // waveform can be dereferenced.
  LasPoint full = decode_point(out, f10, kUnit);
  EXPECT_TRUE(full.matches(f10));
  full.waveform->x_t = 1.5f;
  full.nir = 9;
  full.color = Color{4, 5, 6};
  full.extra_bytes = {1, 2, 3, 4};
  std::vector<std::uint8_t> again(f10.len());
  ASSERT_TRUE(encode_point(full, f10, kUnit, again));
  EXPECT_EQ(decode_point(again, f10, kUnit), full);

  const PointFormat f0 = *PointFormat::from_number(0);
  std::array<std::uint8_t, 20> plain{};
  ASSERT_TRUE(encode_point(full, f0, kUnit, plain));  // GPS time, colour, NIR, waveform, extra bytes dropped
  LasPoint back = decode_point(plain, f0, kUnit);
  // Decoding a format 0 record yields no optional attributes, so the point no longer matches
  // format 10.
  EXPECT_TRUE(back.matches(f0));
  EXPECT_FALSE(back.matches(f10));
}

TEST(PointCodec, CoordinatesGoThroughScaleAndOffset) {
  const Transforms t{{0.01, 1000}, {0.001, -5}, {0.1, 0}};
  const PointFormat f0 = *PointFormat::from_number(0);
  LasPoint p;
  // (1000.125 - 1000) / 0.01 is 12.5, giving 13. Y gives -0.4, so 0, and z gives -0.5, so -1.
  // Decoding multiplies back: 13 * 0.01 + 1000 = 1000.13.
  p.x = 1000.125;  // 12.5 steps: rounds away from zero
  p.y = -5.0004;
  p.z = -0.05;
  std::array<std::uint8_t, 20> out{};
  ASSERT_TRUE(encode_point(p, f0, t, out));
  std::int32_t xyz[3];
  std::memcpy(xyz, out.data(), 12);
  EXPECT_EQ(xyz[0], 13);
  EXPECT_EQ(xyz[1], 0);
  EXPECT_EQ(xyz[2], -1);
  LasPoint back = decode_point(out, f0, t);
  EXPECT_DOUBLE_EQ(back.x, 1000.13);
  EXPECT_DOUBLE_EQ(back.y, -5);
  EXPECT_DOUBLE_EQ(back.z, -0.1);
}

TEST(PointCodec, AppendPointLeavesTheBufferUnchangedOnFailure) {
  const PointFormat f6 = *PointFormat::from_number(6);
  std::vector<std::uint8_t> buffer{1, 2, 3};
  LasPoint p;
  p.x = 5;
  // The record is appended after the existing 3 bytes, giving 3 + 30 = 33, and byte 3 is X's low
  // byte, 5.
  ASSERT_TRUE(append_point(p, f6, kUnit, buffer));
  ASSERT_EQ(buffer.size(), 33u);
  EXPECT_EQ(buffer[3], 5);
  p.x = 1e10;
  // 1e10 overflows int32, and the buffer keeps its size with no partial record added.
  EXPECT_FALSE(append_point(p, f6, kUnit, buffer));
  EXPECT_EQ(buffer.size(), 33u);
}

// Only 12 is refused, the legacy class that decoding turns into the overlap flag, and on refusal
// the old value stays. Values above 31, up to 255, are accepted.
TEST(LasPoint, ClassificationSetterRefusesOnlyTwelve) {
  LasPoint p;
  p.classification = 5;
  auto refused = p.set_classification(12);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_EQ(p.classification, 5);
  for (int code : {0, 1, 11, 13, 31, 32, 255}) {
    EXPECT_TRUE(p.set_classification(static_cast<std::uint8_t>(code)));
    EXPECT_EQ(p.classification, code);
  }
}

}  // namespace
}  // namespace zavo::las
