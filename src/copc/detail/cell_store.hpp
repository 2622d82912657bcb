#pragma once
// The stochastic grid's occupied cells. A cell belongs to the node whose grid it is part of (the root's
// 147 cells a side, or 221 a side in each node below), and each node's cells sit in a table of their own as
// local indices (x, y, z below 256 each, in 24 bits): four bytes a cell, and a stream that moves across the
// cloud keeps touching the same few small tables instead of one large one. The tables of each level are kept
// apart, so threads that place different levels claim cells side by side.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "copc/records.hpp"

namespace zavo::copc::detail {

// The occupied local cells of one node, in an open-addressing table kept dense (load between about 0.68
// and 0.85, growth by 1.25x, once past 65,536 slots): the cells are the largest part of placement's memory
// after the records. A node whose table would outgrow a bit per possible cell (2 MB: a local index has 24
// bits) becomes that bitmap instead, which is smaller from then on and needs no probing.
class CellTable {
 public:
  CellTable() = default;
  CellTable(const CellTable&) = delete;
  CellTable& operator=(const CellTable&) = delete;
  ~CellTable() { release(); }

  // True when `local` was not yet present (and is now).
  bool insert(std::uint32_t local);
  bool contains(std::uint32_t local) const;
  // Hints the memory of `local`'s slot into the cache ahead of an insert; changes nothing.
  void prefetch(std::uint32_t local) const {
    if (bitmap_)
      __builtin_prefetch(slots_ + (local >> 5));
    else if (capacity_ != 0)
      __builtin_prefetch(slots_ + slot_of(local + 1));
  }
  std::size_t size() const { return size_; }
  std::size_t capacity_bytes() const { return bitmap_ ? kBitmapBytes : capacity_ * sizeof(std::uint32_t); }
  void release();

 private:
  static constexpr std::size_t kBitmapBytes = (std::size_t{1} << 24) / 8;
  std::size_t slot_of(std::uint32_t stored) const;
  void grow();
  // Hashed: 0 marks a free slot, a cell is stored as its index + 1. As a bitmap: bit `local`, 32 to a slot.
  std::uint32_t* slots_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t size_ = 0;
  bool bitmap_ = false;
};

struct CellIndex {
  std::uint64_t x, y, z;
};

class CellStore {
 public:
  // A cell's node and its index in the node's grid.
  struct Owned {
    VoxelKey node;
    std::uint32_t local;
  };
  static Owned owner_of(std::int32_t level, const CellIndex& c);

  // True when the cell was free (and is now taken). Levels 0 to kMaxLevel.
  bool insert(std::int32_t level, const CellIndex& c);
  bool contains(std::int32_t level, const CellIndex& c) const;
  // The table of a node's cells, made empty when the node has none yet. It stays where it is for as long as
  // the store keeps its cells; threads may ask at once for the nodes of different levels.
  CellTable& table_of(const VoxelKey& node) { return levels_[static_cast<std::size_t>(node.level)][node]; }
  std::size_t size() const;
  void release();

 private:
  using Level = std::unordered_map<VoxelKey, CellTable, VoxelKeyHash>;
  std::array<Level, kMaxLevel + 1> levels_;
};

}  // namespace zavo::copc::detail
