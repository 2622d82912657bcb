// Octree point placement: the greedy rule (fill nodes depth-first, compress a node when full) and the
// stochastic rule (one point per grid cell per level, deeper levels for later points).
#include <algorithm>
#include <cmath>
#include <new>

#include <sys/mman.h>

#include "copc/detail/writer_state.hpp"

namespace zavo::copc {
namespace {

using State = CopcWriter::State;

inline bool in_cube(const OctreeNode& n, const las::LasPoint& p) {
  return contains(n.bounds, p.x, p.y, p.z);
}

void count_point(State& s, const las::LasPoint& p) {
  s.header.number_of_points += 1;
  if (p.return_number >= 1 && p.return_number <= 15)
    s.header.number_of_points_by_return[p.return_number - 1] += 1;
  s.header.bounds.grow({p.x, p.y, p.z});
  if (p.gps_time) {
    const double t = *p.gps_time;
    if (t < s.copc_info.gpstime_minimum) s.copc_info.gpstime_minimum = t;
    if (t > s.copc_info.gpstime_maximum) s.copc_info.gpstime_maximum = t;
  }
}

// Encodes the point at the end of the node's buffer. Done before anything counts the point, so a point
// that cannot be encoded leaves no trace in the header's statistics.
Result<void> store_record(State& s, OctreeNode& node, const las::LasPoint& p) {
  // (An index past the end is one that close() let go.)
  if (node.buffer == OctreeNode::kNoBuffer || node.buffer >= s.node_buffers.size()) {
    s.node_buffers.emplace_back();
    s.buffer_keys.push_back(node.key);
    node.buffer = static_cast<std::uint32_t>(s.node_buffers.size() - 1);
  }
  NodeBuffer& buffer = s.node_buffers[node.buffer];
  std::uint8_t* dst = buffer.append(s.pages, s.record_len);
  auto encoded = las::encode_point(p, s.header.point_format, s.header.transforms, {dst, s.record_len});
  if (!encoded) {
    buffer.pop(s.record_len);
    return fail(CopcError::las(encoded.error().message));
  }
  return {};
}

}  // namespace

std::uint64_t cell_of(const CopcInfo& info, const las::LasPoint& point, std::int32_t level) {
  const double w = 2 * info.halfsize;
  const double dx = point.x - (info.center_x - info.halfsize);
  const double dy = point.y - (info.center_y - info.halfsize);
  const double dz = point.z - (info.center_z - info.halfsize);
  const double n = grid_cells(level);
  return pack_cell_key(level, cell_index(dx, n, w), cell_index(dy, n, w), cell_index(dz, n, w));
}

std::uint8_t* PagePool::take() {
  if (!free_.empty()) {
    std::uint8_t* page = free_.back();
    free_.pop_back();
    return page;
  }
  if (left_ == 0) {
    constexpr std::size_t kSlab = std::size_t{2} << 20;
    const std::size_t bytes = std::max(kSlab, (page_size_ + kSlab - 1) / kSlab * kSlab);
    // Over-map by one slab so that the slab can start on a huge-page boundary.
    void* mapped = ::mmap(nullptr, bytes + kSlab, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(mapped);
    const std::uintptr_t addr = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t lead = (kSlab - addr % kSlab) % kSlab;
    if (lead != 0) ::munmap(base, lead);
    if (kSlab - lead != 0) ::munmap(base + lead + bytes, kSlab - lead);
    base += lead;
#ifdef MADV_HUGEPAGE
    ::madvise(base, bytes, MADV_HUGEPAGE);
#endif
    slabs_.emplace_back(base, Unmap{bytes});
    next_ = base;
    left_ = bytes / page_size_;
  }
  std::uint8_t* page = next_;
  next_ += page_size_;
  --left_;
  return page;
}

void PagePool::Unmap::operator()(std::uint8_t* p) const noexcept {
  ::munmap(p, bytes);
}

void NodeBuffer::copy_to(std::vector<std::uint8_t>& out, std::size_t page_size) const {
  std::size_t left = size_;
  for (std::uint8_t* page : pages_) {
    const std::size_t n = std::min(left, page_size);
    out.insert(out.end(), page, page + n);
    left -= n;
    if (left == 0) break;
  }
}

void NodeBuffer::clear(PagePool* pool) {
  if (pool != nullptr)
    for (std::uint8_t* page : pages_) pool->give_back(page);
  std::vector<std::uint8_t*>().swap(pages_);
  size_ = 0;
}

Result<void> CopcWriter::add_point_greedy(las::LasPoint point) {
  State& s = *state_;
  const Bounds root_cube = s.root.bounds;
  s.stack.clear();
  s.stack.push_back(&s.root);
  OctreeNode* target = nullptr;
  while (!s.stack.empty()) {
    OctreeNode* node = s.stack.back();
    s.stack.pop_back();
    if (!in_cube(*node, point)) continue;
    if (node->point_count < s.max_node_size) {
      target = node;
      break;
    }
    // A full node at the deepest representable level takes no more points and gets no children.
    if (node->children.empty()) {
      if (node->key.level >= kMaxLevel) continue;
      node->split(root_cube);
    }
    for (auto& child : node->children) s.stack.push_back(&child);
  }
  // The point is not stored, so it is not counted either.
  if (target == nullptr) return fail(CopcError::point_not_added_to_any_node());
  if (auto stored = store_record(s, *target, point); !stored) return stored;
  count_point(s, point);
  target->point_count += 1;
  if (target->point_count < s.max_node_size) return {};

  NodeBuffer& buffer = s.node_buffers[target->buffer];
  std::vector<std::uint8_t>& records = s.scratch;
  records.clear();
  buffer.copy_to(records, s.pages.page_size());
  buffer.clear(&s.pages);
  auto chunk = s.compressor.compress_chunk(records);
  if (!chunk) {
    // The node's points are gone; the file can no longer be finished truthfully.
    CopcError error = CopcError::io(chunk.error().message);
    s.failure = error;
    return fail(std::move(error));
  }
  s.entries.push_back({target->key, chunk->offset, chunk->byte_size, chunk->point_count});
  return {};
}

std::uint32_t cell_levels(std::uint32_t levels) {
  return std::min<std::uint32_t>(levels, kMaxLevel) + 1;
}

void compute_level_cells(const CopcInfo& info, const las::LasPoint& point, std::uint32_t count,
                         std::uint64_t* out) {
  for (std::uint32_t i = 0; i < count; ++i) out[i] = cell_of(info, point, static_cast<std::int32_t>(i));
}

Result<void> CopcWriter::add_point_stochastic(las::LasPoint point, std::uint32_t levels) {
  std::uint64_t cells[kMaxLevel + 1];
  const std::uint32_t count = cell_levels(levels);
  compute_level_cells(state_->copc_info, point, count, cells);
  return place_stochastic(point, levels, cells, count);
}

Result<void> CopcWriter::place_stochastic(las::LasPoint& point, std::uint32_t levels,
                                          const std::uint64_t* level_cells, std::uint32_t cell_count) {
  State& s = *state_;
  const Bounds root_cube = s.root.bounds;
  s.stack.clear();
  s.candidates.clear();
  // Only nodes holding the point go on the stack (children pass the same tests as a cube test below).
  if (in_cube(s.root, point)) s.stack.push_back(&s.root);
  while (!s.stack.empty()) {
    OctreeNode* node = s.stack.back();
    s.stack.pop_back();
    if (node->children.empty() && node->key.level < static_cast<std::int32_t>(levels) &&
        node->key.level < kMaxLevel)
      node->split(root_cube);
    s.candidates.push_back(node);
    if (node->children.empty()) continue;
    // Children that share an axis bit share that axis' bounds, so six tests tell which of the 8 cubes hold
    // the point; they go on the stack in child order.
    const auto& c = node->children;
    auto within = [](double v, double lo, double hi) { return !(v > hi || v < lo); };
    const bool in_x[2] = {within(point.x, c[0].bounds.min.x, c[0].bounds.max.x),
                          within(point.x, c[1].bounds.min.x, c[1].bounds.max.x)};
    const bool in_y[2] = {within(point.y, c[0].bounds.min.y, c[0].bounds.max.y),
                          within(point.y, c[2].bounds.min.y, c[2].bounds.max.y)};
    const bool in_z[2] = {within(point.z, c[0].bounds.min.z, c[0].bounds.max.z),
                          within(point.z, c[4].bounds.min.z, c[4].bounds.max.z)};
    for (std::size_t i = 0; i < 8; ++i)
      if (in_x[i & 1] && in_y[(i >> 1) & 1] && in_z[i >> 2]) s.stack.push_back(&node->children[i]);
  }
  if (s.candidates.empty()) return add_point_greedy(std::move(point));

  // A candidate's cell depends only on its level: the first candidate whose cell was free takes the point.
  OctreeNode* chosen = s.candidates.back();
  for (OctreeNode* node : s.candidates) {
    // Nodes deeper than the rule builds come only from earlier greedy placement.
    const auto level = static_cast<std::uint32_t>(node->key.level);
    const std::uint64_t cell = level < cell_count ? level_cells[level] : cell_of(s.copc_info, point, node->key.level);
    if (s.occupied_cells.insert(cell)) {
      chosen = node;
      break;
    }
  }
  if (auto stored = store_record(s, *chosen, point); !stored) return stored;
  chosen->point_count += 1;
  count_point(s, point);
  return {};
}

}  // namespace zavo::copc
