#pragma once
// One LAS point, independent of the record format it came from or goes to.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "las/error.hpp"
#include "las/point_format.hpp"
#include "las/transform.hpp"

namespace zavo::las {

enum class ScanDirection : std::uint8_t { RightToLeft = 0, LeftToRight = 1 };

struct Color {
  std::uint16_t red = 0, green = 0, blue = 0;
  bool operator==(const Color&) const = default;
};

struct Waveform {
  std::uint8_t wave_packet_descriptor_index = 0;
  std::uint64_t byte_offset_to_waveform_data = 0;
  std::uint32_t waveform_packet_size_in_bytes = 0;
  float return_point_waveform_location = 0;
  float x_t = 0, y_t = 0, z_t = 0;
  bool operator==(const Waveform&) const = default;
};

struct LasPoint {
  double x = 0, y = 0, z = 0;  // file coordinates (after scale and offset)
  std::uint16_t intensity = 0;
  std::uint8_t return_number = 0;      // 0-7 legacy, 0-15 extended
  std::uint8_t number_of_returns = 0;  // 0-7 legacy, 0-15 extended
  ScanDirection scan_direction = ScanDirection::RightToLeft;
  bool is_edge_of_flight_line = false;
  std::uint8_t classification = 0;  // the class code; see set_classification
  bool is_synthetic = false;
  bool is_key_point = false;
  bool is_withheld = false;
  bool is_overlap = false;
  std::uint8_t scanner_channel = 0;  // extended formats only
  float scan_angle = 0;              // degrees (legacy: the rank; extended: steps x 0.006)
  std::uint8_t user_data = 0;
  std::uint16_t point_source_id = 0;
  std::optional<double> gps_time;
  std::optional<Color> color;
  std::optional<Waveform> waveform;
  std::optional<std::uint16_t> nir;
  std::vector<std::uint8_t> extra_bytes;

  // Sets the class code. Refuses 12 (the overlap code, which the overlap flag replaces) and leaves
  // the point unchanged; accepts 0-11 and 13-255.
  Result<void> set_classification(std::uint8_t code);

  // True when the point has exactly the attributes of `format`: GPS time, colour, waveform and near
  // infrared present exactly when the format has them, and as many extra bytes.
  bool matches(const PointFormat& format) const;

  bool operator==(const LasPoint&) const = default;
};

// Decodes one raw record of `format` (record.size() >= format.len()). Legacy records (formats 0-5)
// map into the format-independent point: classification bits 5-7 become the synthetic, key-point and
// withheld flags; class 12 (overlap points) becomes the overlap flag over class 1 (unclassified); the
// scan angle rank is taken as degrees. Extended records keep their class code as stored (12 included)
// and give the scan angle as its 0.006-degree steps in degrees.
LasPoint decode_point(std::span<const std::uint8_t> record, const PointFormat& format, const Transforms& t);
// The same into an existing point, reusing its storage (no allocation unless the format has extra bytes
// and the point's buffer is too small).
void decode_point(std::span<const std::uint8_t> record, const PointFormat& format, const Transforms& t,
                  LasPoint& out);

// Encodes `point` as a record of `format` into out (out.size() >= format.len()). Coordinates go through
// Transform::inverse (its error on overflow). Attributes the format lacks are dropped; attributes the
// point lacks are written as zero. Legacy records store the overlap flag as class 12 and the scan angle
// rounded to whole degrees; extended records store the angle rounded to 0.006-degree steps (both
// saturated to the field). A value that the format's field cannot hold (a return number above 7, or a
// class above 31, in a legacy record; a return number above 15 or a scanner channel above 3 in an
// extended one) is an error, never silently cut.
Result<void> encode_point(const LasPoint& point, const PointFormat& format, const Transforms& t,
                          std::span<std::uint8_t> out);

// Encodes `point` as a record of `format` appended to `buffer`; on failure the buffer is unchanged.
Result<void> append_point(const LasPoint& point, const PointFormat& format, const Transforms& t,
                          std::vector<std::uint8_t>& buffer);

}  // namespace zavo::las
