// Octree point placement: the greedy rule (fill nodes depth-first, compress a node when full) and the
// stochastic rule (one point per grid cell per level, deeper levels for later points), and the steps they
// share with placement on several threads (detail/parallel_placement.cpp).
#include <fmt/format.h>

#include <cstring>

#include "copc/detail/writer_state.hpp"
#include "laz/laz.hpp"

namespace zavo::copc {

// --- counts ---

void PointStats::count(const PlacedPoint& p) {
  points += 1;
  const unsigned return_number = p.record[14] & 0x0F;  // formats 6 to 8
  if (return_number >= 1) by_return[return_number - 1] += 1;
  bounds.grow({p.x, p.y, p.z});
  double t;
  std::memcpy(&t, p.record + detail::kGpsTimeOffset, sizeof t);
  if (t < gps_minimum) gps_minimum = t;
  if (t > gps_maximum) gps_maximum = t;
}

void PointStats::move_into(las::LasHeader& header, CopcInfo& info) {
  header.number_of_points += points;
  for (std::size_t i = 0; i < by_return.size(); ++i) header.number_of_points_by_return[i] += by_return[i];
  // As growing the bounds point by point: a bound moves only for a point beyond it.
  auto& b = header.bounds;
  if (bounds.min.x < b.min.x) b.min.x = bounds.min.x;
  if (bounds.min.y < b.min.y) b.min.y = bounds.min.y;
  if (bounds.min.z < b.min.z) b.min.z = bounds.min.z;
  if (bounds.max.x > b.max.x) b.max.x = bounds.max.x;
  if (bounds.max.y > b.max.y) b.max.y = bounds.max.y;
  if (bounds.max.z > b.max.z) b.max.z = bounds.max.z;
  if (gps_minimum < info.gpstime_minimum) info.gpstime_minimum = gps_minimum;
  if (gps_maximum > info.gpstime_maximum) info.gpstime_maximum = gps_maximum;
  *this = PointStats{};
}

// --- shared steps ---

detail::CellIndex grid_cell(const CopcInfo& info, double x, double y, double z, std::int32_t level) {
  const double w = 2 * info.halfsize;
  const double n = grid_cells(level);
  return {cell_index(x - (info.center_x - info.halfsize), n, w),
          cell_index(y - (info.center_y - info.halfsize), n, w),
          cell_index(z - (info.center_z - info.halfsize), n, w)};
}

detail::NodeStore& store_of(OctreeNode& node, PlacementContext& ctx) {
  if (node.store == nullptr) node.store = ctx.arena->make();
  return *node.store;
}

OctreeNode* find_or_make(OctreeNode& root, const VoxelKey& key) {
  OctreeNode* node = &root;
  for (std::int32_t level = 1; level <= key.level; ++level) {
    if (node->children.empty()) {
      if (node->key.level >= kMaxLevel) return nullptr;
      node->split(root.bounds);
    }
    const std::int32_t shift = key.level - level;
    const int i = ((key.x >> shift) & 1) | (((key.y >> shift) & 1) << 1) | (((key.z >> shift) & 1) << 2);
    node = &node->children[static_cast<std::size_t>(i)];
  }
  return node;
}

void collect_candidates(OctreeNode& from, const Bounds& root_cube, double x, double y, double z,
                        std::uint32_t levels, PlacementContext& ctx) {
  auto& stack = ctx.stack;
  stack.clear();
  // Only nodes holding the point go on the stack (children pass the same tests as a cube test below).
  if (contains(from.bounds, x, y, z)) stack.push_back(&from);
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    if (node->children.empty() && node->key.level < static_cast<std::int32_t>(levels) &&
        node->key.level < kMaxLevel)
      node->split(root_cube);
    ctx.candidates.push_back(node);
    if (node->children.empty()) continue;
    // Children that share an axis bit share that axis' bounds, so six tests tell which of the 8 cubes hold
    // the point; they go on the stack in child order.
    const auto& c = node->children;
    auto within = [](double v, double lo, double hi) { return !(v > hi || v < lo); };
    const bool in_x[2] = {within(x, c[0].bounds.min.x, c[0].bounds.max.x),
                          within(x, c[1].bounds.min.x, c[1].bounds.max.x)};
    const bool in_y[2] = {within(y, c[0].bounds.min.y, c[0].bounds.max.y),
                          within(y, c[2].bounds.min.y, c[2].bounds.max.y)};
    const bool in_z[2] = {within(z, c[0].bounds.min.z, c[0].bounds.max.z),
                          within(z, c[4].bounds.min.z, c[4].bounds.max.z)};
    for (std::size_t i = 0; i < 8; ++i)
      if (in_x[i & 1] && in_y[(i >> 1) & 1] && in_z[i >> 2]) stack.push_back(&node->children[i]);
  }
}

OctreeNode& choose_candidate(detail::CellStore& cells, const CopcInfo& info, const PlacedPoint& point,
                             PlacementContext& ctx) {
  // All candidates of a level share the point's cell of that level: once it was found taken, the level's
  // other candidates need no look.
  std::uint64_t tried = 0;
  for (OctreeNode* node : ctx.candidates) {
    const std::int32_t level = node->key.level;
    const std::uint64_t bit = std::uint64_t{1} << level;
    if ((tried & bit) != 0) continue;
    tried |= bit;
    if (cells.insert(level, grid_cell(info, point.x, point.y, point.z, level))) return *node;
  }
  return *ctx.candidates.back();
}

void place_record(OctreeNode& node, const PlacedPoint& point, const detail::RecordPacking& packing,
                  detail::RecordSpill* spill, PlacementContext& ctx) {
  store_of(node, ctx).records.append(point.record, packing, spill);
  node.point_count += 1;
  ctx.stats.count(point);
}

// --- the rules, one point at a time on the writer's thread ---

using State = CopcWriter::State;

Result<const std::uint8_t*> record_of(const State& s, const PointInput& p, std::uint8_t* scratch) {
  if (p.record != nullptr) return p.record;
  auto encoded =
      las::encode_point(*p.point, s.header.point_format, s.header.transforms, {scratch, s.record_len});
  if (!encoded) return fail(CopcError::las(encoded.error().message));
  return scratch;
}

namespace {

// The point's record, into s.record when it must be encoded. Done before anything counts the point, so a
// point that cannot be encoded leaves no trace.
Result<PlacedPoint> encode(State& s, const PointInput& p) {
  auto record = record_of(s, p, s.record.data());
  if (!record) return fail(record.error());
  return PlacedPoint{p.x, p.y, p.z, *record};
}

}  // namespace

CopcError node_over_chunk_bound(State& s, const VoxelKey& key) {
  CopcError error = CopcError::io(fmt::format(
      "node {}-{}-{}-{} would hold more than {} points of {} bytes, the most one chunk may hold ({} MiB of "
      "records, as much as a reader decodes)",
      key.level, key.x, key.y, key.z, s.max_chunk_points, s.record_len, laz::kMaxChunkRecordBytes >> 20));
  s.failure = error;
  return error;
}

Result<void> flush_full_node(State& s, OctreeNode& node) {
  auto taken = node.store->records.take_sorted(s.packing, s.chunk_records, s.sort_scratch);
  auto chunk = taken ? s.compressor.compress_chunk(s.chunk_records)
                     : io::IoResult<ChunkInfo>(std::unexpected(io::IoError{taken.error(), 0}));
  if (!chunk) {
    // The node's points are gone; the file can no longer be finished truthfully.
    CopcError error = CopcError::io(chunk.error().message);
    s.failure = error;
    return fail(std::move(error));
  }
  s.entries.push_back({node.key, chunk->offset, chunk->byte_size, chunk->point_count});
  return {};
}

Result<void> place_greedy(State& s, const PointInput& point) {
  PlacementContext& ctx = *s.main;
  auto& stack = ctx.stack;
  stack.clear();
  stack.push_back(&s.root);
  OctreeNode* target = nullptr;
  while (!stack.empty()) {
    OctreeNode* node = stack.back();
    stack.pop_back();
    if (!contains(node->bounds, point.x, point.y, point.z)) continue;
    if (node->point_count < s.max_node_size) {
      target = node;
      break;
    }
    // A full node at the deepest representable level takes no more points and gets no children.
    if (node->children.empty()) {
      if (node->key.level >= kMaxLevel) continue;
      node->split(s.root.bounds);
    }
    for (auto& child : node->children) stack.push_back(&child);
  }
  // The point is not stored, so it is not counted either.
  if (target == nullptr) return fail(CopcError::point_not_added_to_any_node());
  auto placed = encode(s, point);
  if (!placed) return fail(placed.error());
  place_record(*target, *placed, s.packing, s.spill.get(), ctx);
  // Only a node of more than 8,192 points can reach the bound (records have at most 65,535 bytes).
  if (static_cast<std::uint64_t>(target->point_count) > s.max_chunk_points)
    return fail(node_over_chunk_bound(s, target->key));
  if (target->point_count < s.max_node_size) return {};
  return flush_full_node(s, *target);
}

Result<void> place_stochastic(State& s, const PointInput& point, std::uint32_t levels) {
  PlacementContext& ctx = *s.main;
  ctx.candidates.clear();
  collect_candidates(s.root, s.root.bounds, point.x, point.y, point.z, levels, ctx);
  if (ctx.candidates.empty()) return place_greedy(s, point);
  auto placed = encode(s, point);
  if (!placed) return fail(placed.error());
  OctreeNode& chosen = choose_candidate(s.occupied_cells, s.copc_info, *placed, ctx);
  place_record(chosen, *placed, s.packing, s.spill.get(), ctx);
  if (static_cast<std::uint64_t>(chosen.point_count) > s.max_chunk_points)
    return fail(node_over_chunk_bound(s, chosen.key));
  return {};
}

Result<void> CopcWriter::add_point_greedy(las::LasPoint point) {
  auto placed = place_greedy(*state_, {point.x, point.y, point.z, &point});
  state_->main->stats.move_into(state_->header, state_->copc_info);
  return placed;
}

Result<void> CopcWriter::add_point_stochastic(las::LasPoint point, std::uint32_t levels) {
  auto placed = place_stochastic(*state_, {point.x, point.y, point.z, &point}, levels);
  state_->main->stats.move_into(state_->header, state_->copc_info);
  return placed;
}

}  // namespace zavo::copc
