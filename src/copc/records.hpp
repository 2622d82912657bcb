#pragma once
// The records that describe a COPC octree: keys, hierarchy entries and pages, the COPC info record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "las/transform.hpp"
#include "las/vlr.hpp"

namespace zavo::copc {

using Vector = las::Vector3;
using Bounds = las::Bounds3;

// Inclusive on every face; a NaN coordinate passes (it is never "outside").
inline bool contains(const Bounds& b, double x, double y, double z) {
  return !(x > b.max.x || x < b.min.x || y > b.max.y || y < b.min.y || z > b.max.z || z < b.min.z);
}

inline constexpr std::int32_t kMaxLevel = 31;

struct VoxelKey {
  std::int32_t level = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  // Child i steps in x for bit 0, y for bit 1, z for bit 2. Only valid below kMaxLevel.
  VoxelKey child(int i) const {
    return {level + 1, 2 * x + (i & 1), 2 * y + ((i >> 1) & 1), 2 * z + ((i >> 2) & 1)};
  }
  std::array<VoxelKey, 8> children() const;
  // The key's cube inside the root cube (only the root's x extent sets the side).
  Bounds bounds(const Bounds& root) const;

  bool operator==(const VoxelKey&) const = default;
  auto operator<=>(const VoxelKey&) const = default;
};

struct VoxelKeyHash {
  std::size_t operator()(const VoxelKey& k) const noexcept {
    std::uint64_t h = static_cast<std::uint32_t>(k.level);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.x);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.y);
    h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(k.z);
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// One hierarchy record: a chunk (point_count >= 0) or a child page (point_count -1).
struct Entry {
  static constexpr std::size_t kSize = 32;
  VoxelKey key;
  std::uint64_t offset = 0;
  std::int32_t byte_size = 0;
  std::int32_t point_count = 0;

  void store(std::uint8_t* out) const;
  static Entry load(const std::uint8_t* in);
  bool operator==(const Entry&) const = default;
};

// A page is a plain run of entries; its byte length / 32 gives the count (a partial tail is ignored).
using Page = std::vector<Entry>;
std::vector<std::uint8_t> page_to_bytes(std::span<const Entry> entries);
Page page_from_bytes(std::span<const std::uint8_t> bytes);

struct CopcInfo {
  static constexpr std::size_t kSize = 160;
  static constexpr std::size_t kMinParsedSize = 72;  // the reserved tail is not read
  double center_x = 0, center_y = 0, center_z = 0;
  double halfsize = 0;
  double spacing = 0;
  std::uint64_t root_hier_offset = 0;
  std::uint64_t root_hier_size = 0;
  double gpstime_minimum = 0, gpstime_maximum = 0;

  std::array<std::uint8_t, kSize> to_bytes() const;
  // Needs at least kMinParsedSize bytes (the caller checks).
  static CopcInfo from_bytes(std::span<const std::uint8_t> bytes);
  las::Vlr to_vlr() const;
  // The root cube: centre +- halfsize on every axis.
  Bounds root_bounds() const;
  bool operator==(const CopcInfo&) const = default;
};

inline constexpr char kCopcUserId[] = "copc";
inline constexpr std::uint16_t kCopcInfoRecordId = 1;
inline constexpr std::uint16_t kHierarchyRecordId = 1000;

}  // namespace zavo::copc
