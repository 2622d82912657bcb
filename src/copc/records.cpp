/*
 * Converts the COPC records between their little-endian byte layout and in-memory structs, and
 * derives a voxel's cube from the root cube. An entry is 32 bytes at fixed offsets, and a page is
 * entries packed back to back with no header. CopcInfo fills only the first 72 of its 160 bytes.
 * store and load, and to_bytes and from_bytes, must keep the same offsets, or a written file reads
 * back wrong.
 */
#include "copc/records.hpp"

#include <cmath>

#include "las/file_io.hpp"

namespace zavo::copc {

using io::load_le;
using io::store_le;

std::array<VoxelKey, 8> VoxelKey::children() const {
  std::array<VoxelKey, 8> out;
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = child(i);
  return out;
}

Bounds VoxelKey::bounds(const Bounds& root) const {
  // The side halves with each level: a root 100 wide at level 2 gives side 25, so key x=1 spans
  // min.x+25 to min.x+50. The y and z extents use the same side.
  const double side = (root.max.x - root.min.x) / std::ldexp(1.0, level);
  Bounds b;
  b.min = {root.min.x + x * side, root.min.y + y * side, root.min.z + z * side};
  b.max = {root.min.x + (x + 1.0) * side, root.min.y + (y + 1.0) * side, root.min.z + (z + 1.0) * side};
  return b;
}

void Entry::store(std::uint8_t* out) const {
  store_le(out + 0, key.level);
  store_le(out + 4, key.x);
  store_le(out + 8, key.y);
  store_le(out + 12, key.z);
  // The 8-byte offset fills bytes 16 to 23, and the two 32-bit fields at 24 and 28 end the record
  // at its 32 bytes.
  store_le(out + 16, offset);
  store_le(out + 24, byte_size);
  store_le(out + 28, point_count);
}

Entry Entry::load(const std::uint8_t* in) {
  Entry e;
  e.key = {load_le<std::int32_t>(in), load_le<std::int32_t>(in + 4), load_le<std::int32_t>(in + 8),
           load_le<std::int32_t>(in + 12)};
  e.offset = load_le<std::uint64_t>(in + 16);
  e.byte_size = load_le<std::int32_t>(in + 24);
  e.point_count = load_le<std::int32_t>(in + 28);
  return e;
}

std::vector<std::uint8_t> page_to_bytes(std::span<const Entry> entries) {
  std::vector<std::uint8_t> out(entries.size() * Entry::kSize);
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].store(out.data() + i * Entry::kSize);
  return out;
}

Page page_from_bytes(std::span<const std::uint8_t> bytes) {
  // Integer division drops a partial tail: 70 bytes give 2 entries, and the last 6 bytes are never
  // read.
  Page page(bytes.size() / Entry::kSize);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = Entry::load(bytes.data() + i * Entry::kSize);
  return page;
}

std::array<std::uint8_t, CopcInfo::kSize> CopcInfo::to_bytes() const {
  // The array is zero-initialized, so bytes 72 to 159 stay zero.
  std::array<std::uint8_t, kSize> out{};
  std::uint8_t* p = out.data();
  store_le(p + 0, center_x);
  store_le(p + 8, center_y);
  store_le(p + 16, center_z);
  store_le(p + 24, halfsize);
  store_le(p + 32, spacing);
  store_le(p + 40, root_hier_offset);
  store_le(p + 48, root_hier_size);
  store_le(p + 56, gpstime_minimum);
  store_le(p + 64, gpstime_maximum);
  return out;
}

CopcInfo CopcInfo::from_bytes(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  CopcInfo info;
  info.center_x = load_le<double>(p + 0);
  info.center_y = load_le<double>(p + 8);
  info.center_z = load_le<double>(p + 16);
  info.halfsize = load_le<double>(p + 24);
  info.spacing = load_le<double>(p + 32);
  info.root_hier_offset = load_le<std::uint64_t>(p + 40);
  info.root_hier_size = load_le<std::uint64_t>(p + 48);
  info.gpstime_minimum = load_le<double>(p + 56);
  info.gpstime_maximum = load_le<double>(p + 64);
  return info;
}

las::Vlr CopcInfo::to_vlr() const {
  auto bytes = to_bytes();
  return las::Vlr{kCopcUserId, kCopcInfoRecordId, "COPC info VLR", {bytes.begin(), bytes.end()}};
}

Bounds CopcInfo::root_bounds() const {
  Bounds b;
  // The same halfsize is used on every axis, so the box is a cube with side 2 × halfsize.
  b.min = {center_x - halfsize, center_y - halfsize, center_z - halfsize};
  b.max = {center_x + halfsize, center_y + halfsize, center_z + halfsize};
  return b;
}

}  // namespace zavo::copc
