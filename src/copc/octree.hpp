#pragma once
// The writer's octree and the pieces of point placement that need no file: node cubes, the stochastic
// grid's cells and the depth the stochastic rule builds to.
#include <array>
#include <cstdint>
#include <vector>

#include "copc/records.hpp"

namespace zavo::copc {

namespace detail {
struct NodeStore;
}

struct OctreeNode {
  std::vector<OctreeNode> children;  // empty or exactly 8, never reallocated once filled
  VoxelKey key;
  std::uint64_t offset = 0;
  std::int32_t byte_size = 0;
  std::int32_t point_count = 0;
  Bounds bounds;
  // The writer's records and occupied cells of this node (owned by the writer, null until needed).
  // Placement finds the node anyway, so they are reached without a lookup by key.
  detail::NodeStore* store = nullptr;

  // Creates the 8 children (cubes from the root cube, not by halving). Only below kMaxLevel.
  void split(const Bounds& root_cube);
};

inline constexpr std::uint32_t kRootGridCells = 147;
inline constexpr std::uint32_t kNodeGridCells = 221;

namespace detail {
// grid_cells for levels 0..31: 147, then 221 x 2^level (exact in a double).
inline constexpr auto kGridCells = [] {
  std::array<double, 32> cells{};
  cells[0] = double(kRootGridCells);
  for (std::size_t level = 1; level < cells.size(); ++level)
    cells[level] = double(kNodeGridCells) * double(std::uint64_t{1} << level);
  return cells;
}();
double grid_cells_slow(std::int32_t level);
}  // namespace detail

// Grid cells per axis across the root cube at `level`.
inline double grid_cells(std::int32_t level) {
  return level >= 0 && level < 32 ? detail::kGridCells[static_cast<std::size_t>(level)]
                                  : detail::grid_cells_slow(level);
}
// Cell index of offset `d` from the cube's minimum on an axis of width `w` with `n` cells, clamped to
// 0..n-1 (NaN gives 0). `n` is a whole number.
inline std::uint64_t cell_index(double d, double n, double w) {
  const double v = d * n / w;
  if (!(v >= 0)) return 0;  // negative (its floor too, or -1 for a small one) or NaN
  // floor(v) > n - 1 exactly when v >= n; below that, truncation is the floor of a non-negative value.
  if (v >= n) return static_cast<std::uint64_t>(n - 1);
  return static_cast<std::uint64_t>(v);
}
// Level in bits 60-63, x, y, z in 20 bits each.
std::uint64_t pack_cell_key(std::int32_t level, std::uint64_t x, std::uint64_t y, std::uint64_t z);

// Depth the stochastic rule builds to for `num_points` expected points.
std::uint32_t expected_levels(std::int32_t num_points, std::int32_t max_node_size);

}  // namespace zavo::copc
