/*
 * Creates node children and cell counts past the lookup table, packs cell keys, and estimates the
 * stochastic depth.
 */
#include "copc/octree.hpp"

#include <cmath>
#include <limits>

namespace zavo::copc {

void OctreeNode::split(const Bounds& root_cube) {
  children.reserve(8);
  for (int i = 0; i < 8; ++i) {
    OctreeNode child;
    child.key = key.child(i);
    child.bounds = child.key.bounds(root_cube);
    children.push_back(std::move(child));
  }
}

double detail::grid_cells_slow(std::int32_t level) {
  return level == 0 ? double(kRootGridCells) : double(kNodeGridCells) * std::ldexp(1.0, level);
}

std::uint64_t pack_cell_key(std::int32_t level, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
  // Bits of x, y or z above the low 20 are dropped, and only the level's low 4 bits survive the
  // shift.
  constexpr std::uint64_t mask = (1u << 20) - 1;
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) << 60) | ((x & mask) << 40) |
         ((y & mask) << 20) | (z & mask);
}

std::uint32_t expected_levels(std::int32_t num_points, std::int32_t max_node_size) {
  const double ratio = static_cast<double>(3 * static_cast<std::int64_t>(num_points)) / max_node_size;
  // Example: max_node_size 1000 and 5000 points give ratio 15, log2(16) = 4 and (4 - 2) / 2 = 1
  // level. A NaN result fails the next test and gives 0.
  const double levels = std::ceil((std::log2(ratio + 1) - 2) / 2);
  if (!(levels > 0)) return 0;
  if (levels >= double(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(levels);
}

}  // namespace zavo::copc
