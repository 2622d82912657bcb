/*
 * Implements the per-node cell tables and the store that routes a grid cell to them. owner_of
 * splits a cell into its node key and a 24-bit local index; the store hashes the node key to pick
 * a part, then finds or creates that node's table in the part. Each table uses linear probing over
 * slots that hold index + 1, so a zero slot is free.
 */
#include "copc/detail/cell_store.hpp"

#include "copc/detail/node_store.hpp"
#include "copc/octree.hpp"

namespace zavo::copc::detail {

// --- CellTable ---

std::size_t CellTable::slot_of(std::uint32_t stored) const {
  std::uint32_t h = stored * 0x9E3779B1u;
  h ^= h >> 15;
  h *= 0x85EBCA77u;
  h ^= h >> 13;
  // Onto a table of any size without a modulo.
  return static_cast<std::size_t>((static_cast<std::uint64_t>(h) * capacity_) >> 32);
}

bool CellTable::contains(std::uint32_t local) const {
  if (capacity_ == 0) return false;
  const std::uint32_t stored = local + 1;
  // Probing always meets a free slot, since insert grows the table before its load passes 0.85.
  for (std::size_t i = slot_of(stored);; i = i + 1 == capacity_ ? 0 : i + 1) {
    if (slots_[i] == stored) return true;
    if (slots_[i] == 0) return false;
  }
}

bool CellTable::insert(std::uint32_t local) {
  // Example: capacity 16 with 13 cells gives 14 * 20 = 280 > 16 * 17 = 272, so the table grows to
  // 20 before the 14th cell. An empty table grows to 16 on its first insert.
  if ((size_ + 1) * 20ull > capacity_ * 17ull) grow();
  const std::uint32_t stored = local + 1;
  for (std::size_t i = slot_of(stored);; i = i + 1 == capacity_ ? 0 : i + 1) {
    if (slots_[i] == stored) return false;
    if (slots_[i] == 0) {
      slots_[i] = stored;
      ++size_;
      return true;
    }
  }
}

void CellTable::grow() {
  const std::uint32_t old_capacity = capacity_;
  std::uint32_t* old = slots_;
  // Capacities run 16, 20, 25, 31, ...
  capacity_ = old_capacity == 0 ? 16 : old_capacity + old_capacity / 4;
  slots_ = static_cast<std::uint32_t*>(acquire_zeroed(capacity_ * sizeof(std::uint32_t)));
  for (std::uint32_t j = 0; j < old_capacity; ++j) {
    if (old[j] == 0) continue;
    std::size_t i = slot_of(old[j]);
    while (slots_[i] != 0) i = i + 1 == capacity_ ? 0 : i + 1;
    slots_[i] = old[j];
  }
  give_back(old, old_capacity * sizeof(std::uint32_t));
}

void CellTable::release() {
  give_back(slots_, capacity_ * sizeof(std::uint32_t));
  slots_ = nullptr;
  capacity_ = size_ = 0;
}

// --- CellStore ---

CellStore::Owned CellStore::owner_of(std::int32_t level, const CellIndex& c) {
  // The root's grid fits in 8 bits a side, so its cell index is packed as x << 16 | y << 8 | z
  // under the single key 0-0-0-0.
  if (level == 0) return {{0, 0, 0, 0}, static_cast<std::uint32_t>((c.x << 16) | (c.y << 8) | c.z)};
  // Quotient and remainder by the node grid size: with 221 a side, x = 500 lies in node column 2
  // at local x 58.
  const auto local = static_cast<std::uint32_t>(((c.x % kNodeGridCells) << 16) |
                                                ((c.y % kNodeGridCells) << 8) | (c.z % kNodeGridCells));
  return {{level, static_cast<std::int32_t>(c.x / kNodeGridCells),
           static_cast<std::int32_t>(c.y / kNodeGridCells), static_cast<std::int32_t>(c.z / kNodeGridCells)},
          local};
}

void CellStore::set_parts(unsigned parts) {
  // Parts are only reshaped while empty, so a stored cell never moves to another part; zero parts
  // means one.
  if (size() == 0) parts_ = std::vector<Part>(parts == 0 ? 1 : parts);
}

bool CellStore::insert(std::int32_t level, const CellIndex& c) {
  const Owned cell = owner_of(level, c);
  return table(cell.node).insert(cell.local);
}

bool CellStore::insert(const Owned& cell, CellTable*& last, VoxelKey& last_node) {
  // Map values keep their address when the map rehashes, so the cached pointer stays good while
  // only the owning thread inserts into that part.
  if (last == nullptr || !(last_node == cell.node)) {
    last = &table(cell.node);
    last_node = cell.node;
  }
  return last->insert(cell.local);
}

bool CellStore::contains(std::int32_t level, const CellIndex& c) const {
  const Owned cell = owner_of(level, c);
  // Looks up without creating a table, unlike insert.
  const auto& part = parts_[part_of(cell.node)];
  auto it = part.find(cell.node);
  return it != part.end() && it->second.contains(cell.local);
}

std::size_t CellStore::size() const {
  std::size_t n = 0;
  for (const auto& part : parts_)
    for (const auto& [node, table] : part) n += table.size();
  return n;
}

void CellStore::release() {
  // Clearing destroys the tables, whose destructors return their slot memory.
  for (auto& part : parts_) part.clear();
}

}  // namespace zavo::copc::detail
