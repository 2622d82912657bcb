#pragma once
// The stochastic grid's occupied cells. A cell belongs to the node whose grid it is part of (the root's
// 147 cells a side, or 221 a side in each node below), and each node's cells sit in a table of their own as
// local indices (x, y, z below 256 each, in 24 bits): four bytes a cell, and a stream that moves across the
// cloud keeps touching the same few small tables instead of one large one. Nodes are split into parts that
// never share a cell, so threads that own different parts claim cells side by side.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "copc/records.hpp"

namespace zavo::copc::detail {

// The occupied local cells of one node, in an open-addressing table kept dense (load between about 0.68
// and 0.85, growth by 1.25x): the cells are the largest part of placement's memory after the records.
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
    if (capacity_ != 0) __builtin_prefetch(slots_ + slot_of(local + 1));
  }
  std::size_t size() const { return size_; }
  std::size_t capacity_bytes() const { return capacity_ * sizeof(std::uint32_t); }
  void release();

 private:
  std::size_t slot_of(std::uint32_t stored) const;
  void grow();
  std::uint32_t* slots_ = nullptr;  // 0 marks a free slot; a cell is stored as its index + 1
  std::uint32_t capacity_ = 0;
  std::uint32_t size_ = 0;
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

  // `parts`: how many threads may claim at once, each in the nodes of its part; fixed at the first claim.
  void set_parts(unsigned parts);
  unsigned part_of(const VoxelKey& node) const {
    return static_cast<unsigned>(VoxelKeyHash{}(node) % parts_.size());
  }

  // True when the cell was free (and is now taken).
  bool insert(std::int32_t level, const CellIndex& c);
  bool contains(std::int32_t level, const CellIndex& c) const;
  // insert() with the owner worked out, for the thread of its part. `last` caches the table of the node
  // claimed in before, which a stream moving across the cloud meets again and again.
  bool insert(const Owned& cell, CellTable*& last, VoxelKey& last_node);
  std::size_t size() const;
  void release();

 private:
  using Part = std::unordered_map<VoxelKey, CellTable, VoxelKeyHash>;
  CellTable& table(const VoxelKey& node) { return parts_[part_of(node)][node]; }
  std::vector<Part> parts_ = std::vector<Part>(1);
};

}  // namespace zavo::copc::detail
