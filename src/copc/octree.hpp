#pragma once
// The writer's octree and the pieces of point placement that need no file: node cubes, the stochastic
// grid's cell keys, the set of occupied cells and the depth the stochastic rule builds to.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "copc/records.hpp"

namespace zavo::copc {

struct OctreeNode {
  std::vector<OctreeNode> children;  // empty or exactly 8, never reallocated once filled
  VoxelKey key;
  std::uint64_t offset = 0;
  std::int32_t byte_size = 0;
  std::int32_t point_count = 0;
  Bounds bounds;
  // Where the writer keeps this node's records: an index into its buffers, or kNoBuffer. Placement finds
  // the node anyway, so its records are reached without a lookup by key.
  static constexpr std::uint32_t kNoBuffer = ~0u;
  std::uint32_t buffer = kNoBuffer;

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
inline std::uint32_t cell_index(double d, double n, double w) {
  const double v = d * n / w;
  if (!(v >= 0)) return 0;  // negative (its floor too, or -1 for a small one) or NaN
  // floor(v) > n - 1 exactly when v >= n; below that, truncation is the floor of a non-negative value.
  if (v >= n) return static_cast<std::uint32_t>(n - 1);
  return static_cast<std::uint32_t>(v);
}
// Level in bits 60-63, x, y, z in 20 bits each.
std::uint64_t pack_cell_key(std::int32_t level, std::uint32_t x, std::uint32_t y, std::uint32_t z);

// Depth the stochastic rule builds to for `num_points` expected points.
std::uint32_t expected_levels(std::int32_t num_points, std::int32_t max_node_size);

// A set of u64 in flat tables with linear probing, one table per value of the top four bits (the level of a
// packed cell key). The shallow levels are looked up for nearly every point and stay small enough to live in
// the cache, instead of being spread through one table that grows with the point count. It is the largest
// structure per point besides the raw records, so the tables stay dense: load between about 0.57 and 0.85,
// growth by 1.5x.
class CellSet {
 public:
  // True when `key` was not yet present (and is now).
  bool insert(std::uint64_t key) { return shards_[key >> 60].insert(key); }
  bool contains(std::uint64_t key) const { return shards_[key >> 60].contains(key); }
  // Hints the memory of `key`'s slot into the cache ahead of an insert; changes nothing.
  void prefetch(std::uint64_t key) const { shards_[key >> 60].prefetch(key); }
  std::size_t size() const;
  std::size_t capacity_bytes() const;

 private:
  class Table {
   public:
    bool insert(std::uint64_t key);
    bool contains(std::uint64_t key) const;
    void prefetch(std::uint64_t key) const {
      if (capacity_ != 0) __builtin_prefetch(slots_.get() + slot_of(key));
    }
    std::size_t size() const { return size_ + (has_empty_marker_ ? 1 : 0); }
    std::size_t capacity_bytes() const { return capacity_ * sizeof(std::uint64_t); }

   private:
    // Slot value kEmpty marks a free slot; the key equal to it is tracked by a flag. Zero, so that fresh
    // memory from the system is an empty table without a pass over it.
    static constexpr std::uint64_t kEmpty = 0;
    struct Release {
      std::size_t mapped_bytes;  // 0 (value-initialised): from malloc
      void operator()(std::uint64_t* p) const noexcept;
    };
    static std::unique_ptr<std::uint64_t[], Release> allocate(std::size_t count);
    std::size_t slot_of(std::uint64_t key) const;
    void grow();
    std::unique_ptr<std::uint64_t[], Release> slots_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    bool has_empty_marker_ = false;
  };
  std::array<Table, 16> shards_;
};

}  // namespace zavo::copc
