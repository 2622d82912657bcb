#pragma once
// LAS point data record formats 0-10: which attributes a format has and how long its records are.
#include <cstdint>
#include <string>

#include "las/error.hpp"

namespace zavo::las {

struct PointFormat {
  bool has_gps_time = false;
  bool has_color = false;
  bool is_extended = false;  // formats 6-10: 4-bit returns, 16-bit scan angle, classification flags byte
  bool has_waveform = false;
  bool has_nir = false;
  std::uint16_t extra_bytes = 0;
  bool is_compressed = false;  // bit 7 of the header's format byte (LAZ)

  // Format 0-10 without extra bytes; "invalid format number: {n}" above 10.
  static Result<PointFormat> from_number(std::uint8_t n);
  // From the header's format byte (bit 7 = compressed, bit 6 ignored) and record length;
  // fails when the length is shorter than the format's base record.
  static Result<PointFormat> from_header(std::uint8_t format_byte, std::uint16_t record_length);

  // The format number (0-10); "invalid point format: point format ..." for a combination no format has.
  Result<std::uint8_t> to_number() const;
  // Length of the format's fixed fields, without extra bytes.
  std::uint16_t base_len() const;
  // Full record length: base_len() + extra_bytes.
  std::uint16_t len() const { return static_cast<std::uint16_t>(base_len() + extra_bytes); }

  // The debug rendering used in error messages, listing gps time, colour, extended layout, waveform,
  // near infrared, extra bytes and compression in that order.
  std::string debug() const;

  bool operator==(const PointFormat&) const = default;
};

// "invalid point format: point format {n}", for a format number a target cannot take.
LasError invalid_point_format_error(std::uint8_t n);
// "invalid format number: {n}".
LasError invalid_format_number_error(std::uint8_t n);

}  // namespace zavo::las
