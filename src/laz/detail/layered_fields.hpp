#pragma once
// Shared pieces of the layered (LAS 1.4) item codecs: the unpacked point record, the context tables
// that the return number and number of returns select.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "laz/detail/median5.hpp"

namespace zavo::laz::detail {

inline constexpr std::size_t kPoint14Size = 30;
inline constexpr std::size_t kRgb14Size = 6;
inline constexpr std::size_t kRgbNir14Size = 8;
// A record carries a scanner channel of 2 bits; every item keeps one state per channel.
inline constexpr std::uint32_t kChannels = 4;

inline std::uint16_t load_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_u32(std::uint8_t* p, std::uint32_t v) {
  std::memcpy(p, &v, 4);
}
inline void store_u64(std::uint8_t* p, std::uint64_t v) {
  std::memcpy(p, &v, 8);
}

// One LAS 1.4 point record (formats 6-10, first 30 bytes) with its bit fields apart. The GPS time is
// kept as its bit pattern: the codec predicts it as a 64-bit integer.
struct Point14 {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint16_t intensity = 0;
  std::uint8_t return_number = 0;         // 4 bits
  std::uint8_t number_of_returns = 0;     // 4 bits
  std::uint8_t classification_flags = 0;  // 4 bits
  std::uint8_t scanner_channel = 0;       // 2 bits
  std::uint8_t scan_direction = 0;        // 1 bit
  std::uint8_t edge_of_flight_line = 0;   // 1 bit
  std::uint8_t classification = 0;
  std::uint8_t user_data = 0;
  std::int16_t scan_angle = 0;
  std::uint16_t point_source_id = 0;
  std::uint64_t gps_time = 0;

  static Point14 unpack(const std::uint8_t* r) {
    Point14 p;
    p.x = static_cast<std::int32_t>(load_u32(r));
    p.y = static_cast<std::int32_t>(load_u32(r + 4));
    p.z = static_cast<std::int32_t>(load_u32(r + 8));
    p.intensity = load_u16(r + 12);
    p.return_number = r[14] & 0x0F;
    p.number_of_returns = r[14] >> 4;
    p.classification_flags = r[15] & 0x0F;
    p.scanner_channel = (r[15] >> 4) & 0x03;
    p.scan_direction = (r[15] >> 6) & 0x01;
    p.edge_of_flight_line = r[15] >> 7;
    p.classification = r[16];
    p.user_data = r[17];
    p.scan_angle = static_cast<std::int16_t>(load_u16(r + 18));
    p.point_source_id = load_u16(r + 20);
    p.gps_time = load_u64(r + 22);
    return p;
  }

  void pack(std::uint8_t* r) const {
    store_u32(r, static_cast<std::uint32_t>(x));
    store_u32(r + 4, static_cast<std::uint32_t>(y));
    store_u32(r + 8, static_cast<std::uint32_t>(z));
    store_u16(r + 12, intensity);
    r[14] = static_cast<std::uint8_t>(return_number | (number_of_returns << 4));
    r[15] = static_cast<std::uint8_t>(classification_flags | (scanner_channel << 4) | (scan_direction << 6) |
                                      (edge_of_flight_line << 7));
    r[16] = classification;
    r[17] = user_data;
    store_u16(r + 18, static_cast<std::uint16_t>(scan_angle));
    store_u16(r + 20, point_source_id);
    store_u64(r + 22, gps_time);
  }

  // Edge of flight line, scan direction and classification flags as one 6-bit symbol.
  std::uint32_t flags_symbol() const {
    return static_cast<std::uint32_t>((edge_of_flight_line << 5) | (scan_direction << 4) |
                                      classification_flags);
  }
  void set_flags_symbol(std::uint32_t f) {
    edge_of_flight_line = static_cast<std::uint8_t>((f >> 5) & 1);
    scan_direction = static_cast<std::uint8_t>((f >> 4) & 1);
    classification_flags = static_cast<std::uint8_t>(f & 0x0F);
  }
};

// Return number r (column) against number of returns n (row) to one of 6 coordinate contexts. Rows and
// columns beyond the sensible r <= n triangle map too, because files in the wild number returns oddly.
inline constexpr std::uint8_t kReturnMap6[16][16] = {
    {0, 1, 2, 3, 4, 5, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5}, {1, 0, 1, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3},
    {2, 1, 2, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3, 3, 3, 3}, {3, 3, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    {3, 3, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4, 4}, {4, 3, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4, 4},
    {4, 3, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4, 4}, {5, 3, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4, 4},
    {5, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 4, 4, 4, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 4, 4, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4, 4}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 4},
    {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5}, {5, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5},
};

// The same pair to one of 8 height contexts: how far the return lies from the last one.
inline constexpr std::uint8_t kReturnLevel8[16][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7}, {1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7, 7},
    {2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7, 7}, {3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7, 7},
    {4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7, 7}, {5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7, 7},
    {6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7, 7}, {7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 7},
    {7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7}, {7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6},
    {7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5}, {7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4},
    {7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3}, {7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2},
    {7, 7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0, 1}, {7, 7, 7, 7, 7, 7, 7, 7, 7, 6, 5, 4, 3, 2, 1, 0},
};

// Byte arithmetic of the colour and extra-byte predictors.
inline std::uint8_t fold_u8(std::int32_t v) {
  return static_cast<std::uint8_t>(v);
}
inline std::int32_t clamp_u8(std::int32_t v) {
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// Wrapping 32-bit product and sum, as the predictors overflow on purpose in extreme data.
inline std::int32_t wrap_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}
inline std::int32_t wrap_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace zavo::laz::detail
