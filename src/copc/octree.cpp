#include "copc/octree.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>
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
  return static_cast<std::size_t>((static_cast<Wide>(mix(key)) * capacity_) >> 64);
}

void CellSet::Table::Release::operator()(std::uint64_t* p) const noexcept {
  if (mapped_bytes != 0)
    ::munmap(p, mapped_bytes);
  else
    std::free(p);
}

bool CellSet::Table::contains(std::uint64_t key) const {
  if (key == kEmpty) return has_empty_marker_;
  if (capacity_ == 0) return false;
  for (std::size_t i = slot_of(key);; i = (i + 1 == capacity_) ? 0 : i + 1) {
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
  if ((size_ + 1) * 20 > capacity_ * 17) grow();
  for (std::size_t i = slot_of(key);; i = (i + 1 == capacity_) ? 0 : i + 1) {
    if (slots_[i] == key) return false;
    if (slots_[i] == kEmpty) {
      slots_[i] = key;
      ++size_;
      return true;
    }
  }
}


// Zeroed room for `count` slots. Tables past a few pages are mapped fresh: the memory comes zeroed, and a
// table outgrown goes back to the system instead of lingering in the heap. Large tables are looked up at
// random for every point: on 2 MiB pages a lookup costs one cache miss instead of a cache miss plus a page
// walk, and they fault in once per 2 MiB.
std::unique_ptr<std::uint64_t[], CellSet::Table::Release> CellSet::Table::allocate(std::size_t count) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20;
  const std::size_t bytes = count * sizeof(std::uint64_t);
  if (bytes < (std::size_t{64} << 10)) {
    auto* p = static_cast<std::uint64_t*>(std::calloc(count, sizeof(std::uint64_t)));
    if (p == nullptr) throw std::bad_alloc();
    return {p, Release{0}};
  }
  const bool huge = bytes >= 8 * kHugePage;
  const std::size_t align = huge ? kHugePage : 4096;
  const std::size_t rounded = (bytes + align - 1) / align * align;
  // Over-map by one huge page so that a large table can start on a huge-page boundary.
  const std::size_t extra = huge ? kHugePage : 0;
  void* mapped = ::mmap(nullptr, rounded + extra, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::uint8_t*>(mapped);
  if (huge) {
    const std::size_t lead = (kHugePage - reinterpret_cast<std::uintptr_t>(base) % kHugePage) % kHugePage;
    if (lead != 0) ::munmap(base, lead);
    if (kHugePage - lead != 0) ::munmap(base + lead + rounded, kHugePage - lead);
    base += lead;
#ifdef MADV_HUGEPAGE
    ::madvise(base, rounded, MADV_HUGEPAGE);
#endif
  }
  return {reinterpret_cast<std::uint64_t*>(base), Release{rounded}};
}

void CellSet::Table::grow() {
  const std::size_t old_capacity = capacity_;
  const std::size_t capacity = old_capacity == 0 ? 256 : old_capacity + old_capacity / 2;
  auto slots = allocate(capacity);
  std::swap(slots_, slots);
  capacity_ = capacity;
  for (std::size_t j = 0; j < old_capacity; ++j) {
    const std::uint64_t key = slots[j];
    if (key == kEmpty) continue;
    std::size_t i = slot_of(key);
    while (slots_[i] != kEmpty) i = (i + 1 == capacity_) ? 0 : i + 1;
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
