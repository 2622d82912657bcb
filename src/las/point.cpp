/*
 * Converts between raw point data records and the format-independent LasPoint, in both directions.
 * decode_point reads the fixed fields (bytes 0-19 for legacy formats, 0-29 for extended ones) and
 * then the optional blocks in a fixed order: GPS time (legacy only), colour, near infrared,
 * waveform, extra bytes. A running offset `at` advances the same way in both directions and must
 * agree with PointFormat::base_len. encode_point mirrors the decoder, converting coordinates
 * through the transforms and refusing values a field cannot hold; append_point grows a buffer by
 * one record and shrinks it back on failure. Legacy class 12 becomes the overlap flag on decode
 * and is restored from it on encode.
 */
#include "las/point.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "las/file_io.hpp"

namespace zavo::las {

namespace {

using io::load_le;
using io::store_le;

// The legacy class code that the extended formats replace by the overlap flag.
constexpr std::uint8_t kOverlapClass = 12;
// Extended formats store the scan angle in steps of 0.006 degrees.
constexpr double kScanAngleStep = 0.006;

// Rounds half away from zero (std::round), then clamps to Int's range before the cast, because
// casting an out-of-range double to an integer is undefined. NaN gives 0. Example for int8_t:
// 200.4 rounds to 200 and is clamped to 127; -3.5 gives -4.
template <class Int>
Int saturate_round(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);
  r = std::clamp(r, static_cast<double>(std::numeric_limits<Int>::min()),
                 static_cast<double>(std::numeric_limits<Int>::max()));
  return static_cast<Int>(r);
}

// A 1-byte index, a u64 offset, a u32 size and four floats: 1 + 8 + 4 + 16 = 29 bytes, the same 29
// that base_len adds for waveform formats.
constexpr std::size_t kWaveformSize = 29;

// Field offsets 1, 9, 13, 17, 21 and 25 follow from the widths of the fields before them;
// encode_waveform uses the same offsets.
void decode_waveform(const std::uint8_t* r, Waveform& w) {
  w.wave_packet_descriptor_index = r[0];
  w.byte_offset_to_waveform_data = load_le<std::uint64_t>(r + 1);
  w.waveform_packet_size_in_bytes = load_le<std::uint32_t>(r + 9);
  w.return_point_waveform_location = load_le<float>(r + 13);
  w.x_t = load_le<float>(r + 17);
  w.y_t = load_le<float>(r + 21);
  w.z_t = load_le<float>(r + 25);
}

void encode_waveform(const Waveform& w, std::uint8_t* r) {
  r[0] = w.wave_packet_descriptor_index;
  store_le(r + 1, w.byte_offset_to_waveform_data);
  store_le(r + 9, w.waveform_packet_size_in_bytes);
  store_le(r + 13, w.return_point_waveform_location);
  store_le(r + 17, w.x_t);
  store_le(r + 21, w.y_t);
  store_le(r + 25, w.z_t);
}

// Places a flag at bit `shift`; the encoders OR several of these into one byte.
std::uint8_t bit(bool b, int shift) {
  return static_cast<std::uint8_t>((b ? 1 : 0) << shift);
}

}  // namespace

// On refusal the previous class code is kept. decode_point writes extended class codes directly,
// so a decoded extended point can still hold 12.
Result<void> LasPoint::set_classification(std::uint8_t code) {
  if (code == kOverlapClass) {
    return fail(
        "class 12 (overlap points) cannot be set as a classification: the overlap flag marks overlap points");
  }
  classification = code;
  return {};
}

// is_extended and is_compressed are not compared, so a point decoded from format 1 also matches
// format 6, since both have only GPS time.
bool LasPoint::matches(const PointFormat& format) const {
  return gps_time.has_value() == format.has_gps_time && color.has_value() == format.has_color &&
         waveform.has_value() == format.has_waveform && nir.has_value() == format.has_nir &&
         extra_bytes.size() == format.extra_bytes;
}

// Reads without a length check; the caller must pass at least format.len() bytes. Every field of p
// is written and absent optionals are reset, so a point reused from an earlier record keeps
// nothing stale.
void decode_point(std::span<const std::uint8_t> record, const PointFormat& format, const Transforms& t,
                  LasPoint& p) {
  const std::uint8_t* r = record.data();
  p.x = t.x.direct(load_le<std::int32_t>(r));
  p.y = t.y.direct(load_le<std::int32_t>(r + 4));
  p.z = t.z.direct(load_le<std::int32_t>(r + 8));
  p.intensity = load_le<std::uint16_t>(r + 12);
  std::size_t at;
  // Extended layout: byte 14 holds the return number (low nibble) and the count (high nibble);
  // byte 15 holds four flag bits, the channel in bits 4-5, direction in bit 6 and edge in bit 7;
  // then class, user data, the int16 angle, the source id and the GPS time at 22-29.
  if (format.is_extended) {
    const std::uint8_t returns = r[14];
    const std::uint8_t flags = r[15];
    p.return_number = returns & 0x0F;
    p.number_of_returns = returns >> 4;
    p.is_synthetic = (flags & 0x01) != 0;
    p.is_key_point = (flags & 0x02) != 0;
    p.is_withheld = (flags & 0x04) != 0;
    p.is_overlap = (flags & 0x08) != 0;
    p.scanner_channel = (flags >> 4) & 0x03;
    p.scan_direction = static_cast<ScanDirection>((flags >> 6) & 0x01);
    p.is_edge_of_flight_line = (flags & 0x80) != 0;
    p.classification = r[16];
    p.user_data = r[17];
    // Example: a stored value of 15000 steps gives 15000 * 0.006 = 90 degrees. The int16 range
    // spans about ±196.6 degrees.
    p.scan_angle = static_cast<float>(load_le<std::int16_t>(r + 18) * kScanAngleStep);
    p.point_source_id = load_le<std::uint16_t>(r + 20);
    p.gps_time = load_le<double>(r + 22);
    at = 30;
  } else {
    const std::uint8_t returns = r[14];
    const std::uint8_t classification = r[15];
    p.return_number = returns & 0x07;
    p.number_of_returns = (returns >> 3) & 0x07;
    p.scan_direction = static_cast<ScanDirection>((returns >> 6) & 0x01);
    p.is_edge_of_flight_line = (returns & 0x80) != 0;
    const std::uint8_t code = classification & 0x1F;
    // Legacy class 12 marks overlap points; the point model carries that as the overlap flag over an
    // unclassified (1) point, as the extended formats do.
    p.is_overlap = code == kOverlapClass;
    p.classification = p.is_overlap ? 1 : code;
    p.is_synthetic = (classification & 0x20) != 0;
    p.is_key_point = (classification & 0x40) != 0;
    p.is_withheld = (classification & 0x80) != 0;
    // Legacy records have no channel field; it is zeroed so a reused point does not keep an
    // earlier value.
    p.scanner_channel = 0;
    // Read through int8_t so the rank is signed: a stored byte of 246 gives -10 degrees.
    p.scan_angle = static_cast<float>(static_cast<std::int8_t>(r[16]));
    p.user_data = r[17];
    p.point_source_id = load_le<std::uint16_t>(r + 18);
    at = 20;
    // Only legacy formats with GPS time (1, 3, 4, 5) hold it at 20-27, which moves the optional
    // blocks to 28.
    if (format.has_gps_time) {
      p.gps_time = load_le<double>(r + 20);
      at = 28;
    } else {
      p.gps_time.reset();
    }
  }
  if (format.has_color) {
    p.color = Color{load_le<std::uint16_t>(r + at), load_le<std::uint16_t>(r + at + 2),
                    load_le<std::uint16_t>(r + at + 4)};
    at += 6;
  } else {
    p.color.reset();
  }
  if (format.has_nir) {
    p.nir = load_le<std::uint16_t>(r + at);
    at += 2;
  } else {
    p.nir.reset();
  }
  if (format.has_waveform) {
    // Emplaces only when absent, so a reused point keeps its Waveform object.
    if (!p.waveform) p.waveform.emplace();
    decode_waveform(r + at, *p.waveform);
    at += kWaveformSize;
  } else {
    p.waveform.reset();
  }
  // Extra bytes always come last; assign reuses the vector's capacity.
  p.extra_bytes.assign(r + at, r + at + format.extra_bytes);
}

LasPoint decode_point(std::span<const std::uint8_t> record, const PointFormat& format, const Transforms& t) {
  LasPoint p;
  decode_point(record, format, t, p);
  return p;
}

// Coordinates are converted before any byte is written, so an overflowing transform leaves out
// untouched. The later range checks fail after bytes 0-13 are already written; append_point
// discards such a record.
Result<void> encode_point(const LasPoint& p, const PointFormat& format, const Transforms& t,
                          std::span<std::uint8_t> out) {
  if (out.size() < format.len()) {
    return fail(fmt::format("a record buffer of {} bytes cannot hold a record of {} bytes", out.size(),
                            format.len()));
  }
  auto x = t.x.inverse(p.x);
  if (!x) return std::unexpected(x.error());
  auto y = t.y.inverse(p.y);
  if (!y) return std::unexpected(y.error());
  auto z = t.z.inverse(p.z);
  if (!z) return std::unexpected(z.error());
  std::uint8_t* r = out.data();
  store_le(r, *x);
  store_le(r + 4, *y);
  store_le(r + 8, *z);
  store_le(r + 12, p.intensity);
  // Masked to one bit so an out-of-range enum value cannot reach the edge bit at 7.
  const std::uint8_t dir = static_cast<std::uint8_t>(p.scan_direction) & 0x01;
  std::size_t at;
  if (format.is_extended) {
    if (p.return_number > 15 || p.number_of_returns > 15) {
      return fail(fmt::format("return {} of {} does not fit an extended point record (at most 15)",
                              p.return_number, p.number_of_returns));
    }
    if (p.scanner_channel > 3) {
      return fail(
          fmt::format("scanner channel {} does not fit a point record (at most 3)", p.scanner_channel));
    }
    r[14] = static_cast<std::uint8_t>(p.return_number | (p.number_of_returns << 4));
    r[15] = static_cast<std::uint8_t>(
        bit(p.is_synthetic, 0) | bit(p.is_key_point, 1) | bit(p.is_withheld, 2) | bit(p.is_overlap, 3) |
        (p.scanner_channel << 4) | (dir << 6) | bit(p.is_edge_of_flight_line, 7));
    r[16] = p.classification;
    r[17] = p.user_data;
    // Example: 90 degrees / 0.006 = 15000 steps; 200 degrees gives 33333.3, which saturates to
    // 32767.
    store_le(r + 18, saturate_round<std::int16_t>(static_cast<double>(p.scan_angle) / kScanAngleStep));
    store_le(r + 20, p.point_source_id);
    // Extended formats always carry GPS time; a point without one is written with 0.0.
    store_le(r + 22, p.gps_time.value_or(0.0));
    at = 30;
  } else {
    if (p.return_number > 7 || p.number_of_returns > 7) {
      return fail(fmt::format("return {} of {} does not fit a legacy point record (at most 7)",
                              p.return_number, p.number_of_returns));
    }
    // The overlap flag takes precedence over the class: an overlap point of class 2 is stored as
    // 12, and decoding it gives class 1 with the flag set.
    const std::uint8_t code = p.is_overlap ? kOverlapClass : p.classification;
    if (code > 31) return fail(fmt::format("class {} does not fit a legacy point record (at most 31)", code));
    r[14] = static_cast<std::uint8_t>(p.return_number | (p.number_of_returns << 3) | (dir << 6) |
                                      bit(p.is_edge_of_flight_line, 7));
    r[15] = static_cast<std::uint8_t>(code | bit(p.is_synthetic, 5) | bit(p.is_key_point, 6) |
                                      bit(p.is_withheld, 7));
    // Whole degrees, saturated to -128..127: 12.6 is written as 13 and 300 as 127.
    r[16] = static_cast<std::uint8_t>(saturate_round<std::int8_t>(p.scan_angle));
    r[17] = p.user_data;
    store_le(r + 18, p.point_source_id);
    at = 20;
    if (format.has_gps_time) {
      store_le(r + 20, p.gps_time.value_or(0.0));
      at = 28;
    }
  }
  // A missing colour, near-infrared value or waveform is written as zeros.
  if (format.has_color) {
    const Color c = p.color.value_or(Color{});
    store_le(r + at, c.red);
    store_le(r + at + 2, c.green);
    store_le(r + at + 4, c.blue);
    at += 6;
  }
  if (format.has_nir) {
    store_le(r + at, p.nir.value_or(0));
    at += 2;
  }
  if (format.has_waveform) {
    encode_waveform(p.waveform.value_or(Waveform{}), r + at);
    at += kWaveformSize;
  }
  // Copies at most the format's count and zero-fills the rest. Example: 3 extra bytes into a
  // format with 5 give 3 copied bytes and 2 zeros; 7 extra bytes would be cut to 5.
  const std::size_t extra = std::min<std::size_t>(p.extra_bytes.size(), format.extra_bytes);
  if (extra > 0) std::memcpy(r + at, p.extra_bytes.data(), extra);
  std::memset(r + at + extra, 0, format.extra_bytes - extra);
  return {};
}

// Encodes in place after the old end. Any error resizes the buffer back to `at`, which drops
// partially written bytes. The resize may reallocate, so spans taken into the buffer earlier must
// not be kept.
Result<void> append_point(const LasPoint& point, const PointFormat& format, const Transforms& t,
                          std::vector<std::uint8_t>& buffer) {
  const std::size_t at = buffer.size();
  buffer.resize(at + format.len());
  auto r = encode_point(point, format, t, std::span(buffer).subspan(at));
  if (!r) buffer.resize(at);
  return r;
}

}  // namespace zavo::las
