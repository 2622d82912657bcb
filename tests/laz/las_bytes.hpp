/*
 * Reads just enough of an LAS file's bytes to find its point records and its LAZ description
 * record. parse_las takes ownership of the whole file, copies header fields at fixed offsets into
 * LasBytes, then walks the variable-length records after the header. records() returns a span over
 * the point data from those fields.
 */
#pragma once
// Just enough LAS header parsing for the codec tests: where the records are, how many, and the LAZ record.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zavo::laz::testing {

struct LasBytes {
  std::vector<std::uint8_t> file;
  std::uint32_t point_offset = 0;
  std::uint8_t format = 0;
  std::uint16_t record_length = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> laz_vlr;  // empty when absent

  std::span<const std::uint8_t> records() const {
    return std::span<const std::uint8_t>(file).subspan(point_offset, count * record_length);
  }
};

template <class T>
T read_le(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v{};
  if (at + sizeof(T) <= b.size()) std::memcpy(&v, b.data() + at, sizeof(T));
  return v;
}

inline std::optional<LasBytes> parse_las(std::vector<std::uint8_t> file) {
  if (file.size() < 227) return std::nullopt;
  LasBytes las;
  las.file = std::move(file);
  const auto& b = las.file;
  const auto header_size = read_le<std::uint16_t>(b, 94);
  las.point_offset = read_le<std::uint32_t>(b, 96);
  const auto vlrs = read_le<std::uint32_t>(b, 100);
  // The top two bits of the format byte are masked off, leaving only the format number.
  las.format = b[104] & 0x3F;
  las.record_length = read_le<std::uint16_t>(b, 105);
  las.count = read_le<std::uint32_t>(b, 107);
  // For version minor 4 or later with a long enough header, a nonzero 64-bit count at 247 replaces
  // the 32-bit one.
  if (b[25] >= 4 && b.size() >= 255) {
    const auto count14 = read_le<std::uint64_t>(b, 247);
    if (count14) las.count = count14;
  }
  std::size_t at = header_size;
  // Each record header is 54 bytes, with user id from +2, record id at +18 and payload length at
  // +20. The walk stops once a header no longer fits, and a later matching record overwrites an
  // earlier one.
  for (std::uint32_t i = 0; i < vlrs && at + 54 <= b.size(); ++i) {
    const std::string user(reinterpret_cast<const char*>(b.data() + at + 2), 14);
    const auto id = read_le<std::uint16_t>(b, at + 18);
    const auto len = read_le<std::uint16_t>(b, at + 20);
    if (user == "laszip encoded" && id == 22204 && at + 54 + len <= b.size()) {
      las.laz_vlr.assign(b.begin() + static_cast<std::ptrdiff_t>(at + 54),
                         b.begin() + static_cast<std::ptrdiff_t>(at + 54 + len));
    }
    at += 54 + len;
  }
  return las;
}

}  // namespace zavo::laz::testing
