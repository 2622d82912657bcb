/*
 * Maps point format numbers 0-10 to attribute flags through one table, and maps flags back to a
 * number. from_number copies a row; from_header also takes the compressed bit and treats any
 * record length beyond base_len as extra bytes. to_number searches the table for a row with the
 * same flags, so it inverts from_number while ignoring extra bytes and compression. Record lengths
 * are derived from the flags, never from the number.
 */
#include "las/point_format.hpp"

#include <fmt/format.h>

namespace zavo::las {

namespace {

constexpr std::uint8_t kMaxFormat = 10;

// Attributes of formats 0-10, indexed by number.
struct FormatRow {
  bool gps, color, extended, waveform, nir;
};
// Each row is distinct, which lets to_number return the first match as the only one.
constexpr FormatRow kFormats[kMaxFormat + 1] = {
    {false, false, false, false, false},  // 0
    {true, false, false, false, false},   // 1
    {false, true, false, false, false},   // 2
    {true, true, false, false, false},    // 3
    {true, false, false, true, false},    // 4
    {true, true, false, true, false},     // 5
    {true, false, true, false, false},    // 6
    {true, true, true, false, false},     // 7
    {true, true, true, false, true},      // 8
    {true, false, true, true, false},     // 9
    {true, true, true, true, true},       // 10
};

}  // namespace

LasError invalid_point_format_error(std::uint8_t n) {
  return LasError{fmt::format("invalid point format: point format {}", n)};
}

LasError invalid_format_number_error(std::uint8_t n) {
  return LasError{fmt::format("invalid format number: {}", n)};
}

Result<PointFormat> PointFormat::from_number(std::uint8_t n) {
  if (n > kMaxFormat) return std::unexpected(invalid_format_number_error(n));
  const FormatRow& row = kFormats[n];
  PointFormat format;
  format.has_gps_time = row.gps;
  format.has_color = row.color;
  format.is_extended = row.extended;
  format.has_waveform = row.waveform;
  format.has_nir = row.nir;
  return format;
}

Result<PointFormat> PointFormat::from_header(std::uint8_t format_byte, std::uint16_t record_length) {
  // Bits 0-5 hold the number and bit 7 the compression mark; bit 6 is dropped. Example: 0x83 gives
  // format 3, compressed.
  auto format = from_number(static_cast<std::uint8_t>(format_byte & 0x3F));
  if (!format) return format;
  format->is_compressed = (format_byte & 0x80) != 0;
  std::uint16_t base = format->base_len();
  if (record_length < base) {
    return fail(fmt::format("the point record length {} is shorter than the {} bytes of point format {}",
                            record_length, base, format_byte & 0x3F));
  }
  // Example: format 3 has a base of 34 bytes, so a record length of 40 gives 6 extra bytes.
  format->extra_bytes = static_cast<std::uint16_t>(record_length - base);
  return format;
}

Result<std::uint8_t> PointFormat::to_number() const {
  for (std::uint8_t n = 0; n <= kMaxFormat; ++n) {
    const FormatRow& row = kFormats[n];
    if (row.gps == has_gps_time && row.color == has_color && row.extended == is_extended &&
        row.waveform == has_waveform && row.nir == has_nir) {
      return n;
    }
  }
  return fail(fmt::format("invalid point format: {}", debug()));
}

std::uint16_t PointFormat::base_len() const {
  // Example: format 3 is 20 + 8 + 6 = 34 bytes; format 10 is 30 + 6 + 2 + 29 = 67 bytes.
  std::uint16_t len = is_extended ? 30 : 20;  // the extended base already holds the GPS time
  if (has_gps_time && !is_extended) len += 8;
  if (has_color) len += 6;
  if (has_nir) len += 2;
  if (has_waveform) len += 29;
  return len;
}

std::string PointFormat::debug() const {
  return fmt::format(
      "PointFormat {{ has_gps_time: {}, has_color: {}, is_extended: {}, has_waveform: {}, has_nir: {}, "
      "extra_bytes: {}, is_compressed: {} }}",
      has_gps_time, has_color, is_extended, has_waveform, has_nir, extra_bytes, is_compressed);
}

}  // namespace zavo::las
