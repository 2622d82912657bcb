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

double grid_cells(std::int32_t level) {
  return level == 0 ? double(kRootGridCells) : double(kNodeGridCells) * std::ldexp(1.0, level);
}

std::uint32_t cell_index(double d, double n, double w) {
  const double v = std::floor(d * n / w);
  if (!(v >= 0)) return 0;
  if (v > n - 1) return static_cast<std::uint32_t>(n - 1);
  return static_cast<std::uint32_t>(v);
}

std::uint64_t pack_cell_key(std::int32_t level, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  constexpr std::uint64_t mask = (1u << 20) - 1;
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(level)) << 60) | ((x & mask) << 40) |
         ((y & mask) << 20) | (z & mask);
}

std::uint32_t expected_levels(std::int32_t num_points, std::int32_t max_node_size) {
  const double ratio = static_cast<double>(3 * static_cast<std::int64_t>(num_points)) / max_node_size;
  const double levels = std::ceil((std::log2(ratio + 1) - 2) / 2);
  if (!(levels > 0)) return 0;
  if (levels >= double(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(levels);
}

namespace {
__extension__ using Wide = unsigned __int128;

inline std::uint64_t mix(std::uint64_t k) {
  k ^= k >> 31;
  k *= 0x7FB5D329728EA185ull;
  k ^= k >> 27;
  k *= 0x81DADEF4BC2DD44Dull;
  return k ^ (k >> 33);
}
}  // namespace

std::size_t CellSet::Table::slot_of(std::uint64_t key) const {
  // Map the hash onto a table of any size without a modulo.
  return static_cast<std::size_t>((static_cast<Wide>(mix(key)) * slots_.size()) >> 64);
}

bool CellSet::Table::contains(std::uint64_t key) const {
  if (key == kEmpty) return has_empty_marker_;
  if (slots_.empty()) return false;
  for (std::size_t i = slot_of(key);; i = (i + 1 == slots_.size()) ? 0 : i + 1) {
    if (slots_[i] == key) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

bool CellSet::Table::insert(std::uint64_t key) {
  if (key == kEmpty) {
    const bool fresh = !has_empty_marker_;
    has_empty_marker_ = true;
    return fresh;
  }
  if ((size_ + 1) * 20 > slots_.size() * 17) grow();
  for (std::size_t i = slot_of(key);; i = (i + 1 == slots_.size()) ? 0 : i + 1) {
    if (slots_[i] == key) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}

void CellSet::Table::grow() {
  std::vector<std::uint64_t> old = std::move(slots_);
  const std::size_t capacity = old.empty() ? 256 : old.size() + old.size() / 2;
  slots_.assign(capacity, kEmpty);
  for (std::uint64_t key : old) {
    if (key == kEmpty) continue;
    std::size_t i = slot_of(key);
    while (slots_[i] != kEmpty) i = (i + 1 == slots_.size()) ? 0 : i + 1;
    slots_[i] = key;
  }
}

std::size_t CellSet::size() const {
  std::size_t n = 0;
  for (const auto& t : shards_) n += t.size();
  return n;
}

std::size_t CellSet::capacity_bytes() const {
  std::size_t n = 0;
  for (const auto& t : shards_) n += t.capacity_bytes();
  return n;
}

}  // namespace zavo::copc
