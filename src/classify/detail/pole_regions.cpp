/*
 * Reads the points of many query boxes from a COPC file while decoding each selected node only
 * once. plan converts each box to its integer box and the nodes its query selects, working on the
 * pool in runs of 512 boxes. It merges nodes by voxel key into nodes_, so each node records the
 * boxes that need it and each box records its node indices in query order. decode must come next:
 * it decompresses every node on the workers, largest first, keeps only points inside some box and
 * adds per-box counts into the plans. count and collect then answer only for boxes whose every
 * node was kept.
 */
#include "classify/detail/pole_regions.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <variant>

#include "base/ordered_pool.hpp"
#include "laz/laz.hpp"

namespace zavo::classify::detail {
namespace {

// The integer box a query of `box` filters records by, as the reader works it out; nothing when it cannot
// (that query fails).
std::optional<RawBox> raw_box(const copc::Bounds& box, const las::Transforms& t) {
  // Each bound goes through its own axis's inverse transform, min x, y, z then max x, y, z,
  // matching RawBox's order; one failing bound rejects the whole box.
  RawBox raw{};
  const double values[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
  const las::Transform* transforms[6] = {&t.x, &t.y, &t.z, &t.x, &t.y, &t.z};
  for (std::size_t i = 0; i < 6; ++i) {
    auto v = transforms[i]->inverse(values[i]);
    if (!v) return std::nullopt;
    raw[i] = *v;
  }
  return raw;
}

// What planning keeps of a selected node.
struct NodeRef {
  // The key merges the same node across boxes; the other fields locate and size its compressed
  // chunk.
  copc::VoxelKey key;
  std::uint64_t offset = 0;
  std::int32_t byte_size = 0;
  std::int32_t points = 0;
};

// One per box of a run, in box order, so entry k of run r belongs to box r * 512 + k.
struct Planned {
  std::optional<RawBox> box;  // nothing: left to its own query
  std::vector<NodeRef> nodes;
};

// The side of a box's plan square, in integer units.
std::int64_t plan_side(const RawBox& box) {
  // Widening to 64 bits before subtracting keeps int32 extremes from overflowing; +1 because both
  // bounds are inclusive. Example: x 10..19 and y 0..4 give max(9, 4) + 1 = 10.
  return std::max(std::int64_t{box[3]} - box[0], std::int64_t{box[4]} - box[1]) + 1;
}

// C++ division truncates toward zero, so a negative inexact quotient steps down one; for the
// positive b used here, -7 / 4 gives q = -1 and remainder -3, hence -2.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

}  // namespace

std::optional<PoleRegions> PoleRegions::plan(const copc::CopcReader& reader,
                                             const std::vector<copc::Bounds>& boxes, const Stop& stop) {
  // Boxes in runs, planned side by side; the runs are taken back in order.
  constexpr std::size_t kRun = 512;
  // Rounds up, so 1025 boxes make 3 runs; no boxes make 0 runs, and the loop below leaves every
  // plan unshared.
  const std::size_t runs = (boxes.size() + kRun - 1) / kRun;
  const las::Transforms& transforms = reader.header().transforms;
  base::OrderedPool<std::size_t, std::vector<Planned>> pool(
      base::worker_count(0, runs), [] { return std::monostate{}; },
      [&](std::monostate&, std::size_t& run) {
        std::vector<Planned> out;
        // The min bounds the last, partial run.
        for (std::size_t i = run * kRun; i < std::min(boxes.size(), (run + 1) * kRun); ++i) {
          // The entry is added before any check, so a failed box still holds its position.
          Planned& planned = out.emplace_back();
          auto raw = raw_box(boxes[i], transforms);
          auto nodes =
              reader.select_nodes(copc::LodSelection::all(), copc::BoundsSelection::within_box(boxes[i]));
          // Either failure leaves planned.box empty, which the merge loop treats as a box left to
          // its own query.
          if (!raw || !nodes) continue;
          planned.box = raw;
          for (const copc::OctreeNode& n : *nodes)
            planned.nodes.push_back({n.key, n.offset, n.byte_size, n.point_count});
        }
        return out;
      });

  PoleRegions regions;
  regions.plans_.resize(boxes.size());
  std::unordered_map<copc::VoxelKey, std::uint32_t, copc::VoxelKeyHash> index;
  std::size_t submitted = 0;
  // Submission stays at most two runs per worker ahead of taking, which bounds the planned results
  // held at once.
  const std::size_t ahead = 2 * std::max<std::size_t>(pool.workers(), 1);
  for (std::size_t run = 0; run < runs; ++run) {
    while (submitted < runs && pool.pending() < ahead) pool.submit(submitted++);
    // stop is asked once per run, before its result is taken.
    if (stop()) return std::nullopt;
    auto planned = pool.take();
    if (!planned) continue;  // boxes left to their own queries
    for (std::size_t k = 0; k < planned->size(); ++k) {
      Planned& p = (*planned)[k];
      if (!p.box) continue;
      // Back from run and position to the box index: run 2, entry 5 is box 1029.
      const auto b = static_cast<std::uint32_t>(run * kRun + k);
      Plan& plan = regions.plans_[b];
      plan.shared = true;
      plan.box = *p.box;
      plan.nodes.reserve(p.nodes.size());
      for (const NodeRef& n : p.nodes) {
        // The candidate index is the current size, used only when the key is new, so nodes_ holds
        // nodes in the order they are first met.
        auto [at, added] = index.try_emplace(n.key, static_cast<std::uint32_t>(regions.nodes_.size()));
        if (added) regions.nodes_.push_back({n.offset, n.byte_size, n.points, {}, {}});
        // Runs and entries are merged in increasing box order, so a node's boxes grow in that
        // order.
        regions.nodes_[at->second].boxes.push_back(b);
        plan.nodes.push_back(at->second);
      }
    }
  }
  return regions;
}

bool PoleRegions::decode(const io::FileReader& file, const laz::LazVlr& vlr, std::size_t record_len,
                         std::uint64_t max_points, const Stop& stop) {
  // Indices sorted by point count, descending; stable, so equal counts keep node order.
  std::vector<std::size_t> order(nodes_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [this](std::size_t a, std::size_t b) { return nodes_[a].points > nodes_[b].points; });
  struct Worker {
    laz::Result<laz::ChunkDecompressor> decoder;
    Scratch scratch;
  };
  // Each worker builds one decompressor from the VLR and one Scratch, and reuses them for every
  // node it decodes.
  base::OrderedPool<std::size_t, std::optional<Decoded>, Worker> pool(
      base::worker_count(0, nodes_.size()),
      [&vlr] {
        return Worker{laz::ChunkDecompressor::create(vlr, laz::DecodedFields::coordinates), {}};
      },
      [&](Worker& worker, std::size_t& i) -> std::optional<Decoded> {
        // A decompressor that failed to build makes every node on this worker come back as
        // nothing.
        if (!worker.decoder) return std::nullopt;
        return decode_node(nodes_[i], file, record_len, max_points, *worker.decoder, worker.scratch);
      });
  // Every node is submitted up front; results are taken in the same order they were submitted,
  // which pairs each result with its i.
  for (std::size_t i : order) pool.submit(i);
  for (std::size_t i : order) {
    auto decoded = pool.take();
    // Returning here leaves the nodes already taken decoded and the rest empty.
    if (stop()) return false;
    // The node's kept stays empty, so count and collect refuse every box that uses it.
    if (!decoded || !*decoded) continue;
    Node& node = nodes_[i];
    // in_box[k] belongs to node.boxes[k]; these sums are what count later returns.
    for (std::size_t k = 0; k < node.boxes.size(); ++k) plans_[node.boxes[k]].points += (*decoded)->in_box[k];
    node.kept = std::move((*decoded)->kept);
  }
  return true;
}

std::span<std::uint8_t> PoleRegions::Scratch::compressed(std::size_t size) {
  // The buffer only grows, never shrinks, and is left uninitialised because the read overwrites
  // it; with room 1000, asking for 800 reuses the buffer and returns an 800-byte span.
  if (size > bytes_room) bytes = std::make_unique_for_overwrite<std::uint8_t[]>(bytes_room = size);
  return {bytes.get(), size};
}

std::span<std::uint8_t> PoleRegions::Scratch::decoded(std::size_t size) {
  if (size > records_room) records = std::make_unique_for_overwrite<std::uint8_t[]>(records_room = size);
  return {records.get(), size};
}

std::optional<PoleRegions::Decoded> PoleRegions::decode_node(const Node& node, const io::FileReader& file,
                                                             std::size_t record_len, std::uint64_t max_points,
                                                             laz::ChunkDecompressor& decoder,
                                                             Scratch& scratch) const {
  // A negative count read from the file is treated as zero points.
  const auto count = static_cast<std::uint64_t>(std::max(node.points, 0));
  const std::uint64_t size = file.size();
  // A node with no points still counts as decoded: empty points and a zero for each box.
  if (count == 0) return Decoded{{}, std::vector<std::uint32_t>(node.boxes.size(), 0)};
  // The reader's own limits: a node's count is read from the file, and the boxes' own queries meet the
  // reader's error for a node that breaks them.
  if (count > max_points || count * record_len > laz::kMaxChunkRecordBytes || node.byte_size <= 0 ||
      node.offset > size || static_cast<std::uint64_t>(node.byte_size) > size - node.offset)
    return std::nullopt;
  // The test above compares offset with size before subtracting, so size - offset cannot wrap.
  const auto bytes = scratch.compressed(static_cast<std::size_t>(node.byte_size));
  if (!file.read_at(node.offset, bytes.data(), bytes.size())) return std::nullopt;
  const auto records = scratch.decoded(static_cast<std::size_t>(count) * record_len);
  if (!decoder.decompress(bytes, count, records)) return std::nullopt;
  std::vector<RawPoint>& all = scratch.all;
  all.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Only each record's first 12 bytes are read: x, y and z as little-endian int32, the raw
    // integer coordinates.
    const std::uint8_t* r = records.data() + i * record_len;
    all[i] = {io::load_le<std::int32_t>(r), io::load_le<std::int32_t>(r + 4),
              io::load_le<std::int32_t>(r + 8)};
  }

  // The grid's cells about as wide as the typical box, so that a box meets few of them.
  std::vector<std::int64_t> sides;
  sides.reserve(node.boxes.size());
  for (std::uint32_t b : node.boxes) sides.push_back(plan_side(plans_[b].box));
  // Median side: sides {40, 10, 25} give 25. Planned nodes always have a box, and the empty check
  // only guards.
  std::nth_element(sides.begin(), sides.begin() + static_cast<std::ptrdiff_t>(sides.size() / 2), sides.end());
  const std::int64_t box_side = sides.empty() ? 1 : sides[sides.size() / 2];

  // Only the points inside some box are kept.
  std::vector<RawPoint> kept;
  std::vector<std::uint32_t> in_box(node.boxes.size(), 0);
  // (Counted first: the kept points stay until the poles are done, and growing them would copy them.)
  if (node.boxes.size() == 1) {
    const RawBox& box = plans_[node.boxes.front()].box;
    const auto in = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&box](const RawPoint& p) { return inside(p, box); }));
    kept.reserve(in);
    for (const RawPoint& p : all)
      if (inside(p, box)) kept.push_back(p);
    in_box[0] = static_cast<std::uint32_t>(in);
  } else {
    // With several boxes, all points are gridded, each box's matches mark the union in keep, and
    // in_box[k] counts every match, so a point in two boxes counts in both.
    NodePoints everything = NodePoints::index(std::move(all), box_side);
    std::vector<std::uint8_t> keep(everything.points.size(), 0);
    std::vector<std::uint32_t> found;
    for (std::size_t k = 0; k < node.boxes.size(); ++k) {
      everything.find(plans_[node.boxes[k]].box, found);
      in_box[k] = static_cast<std::uint32_t>(found.size());
      for (std::uint32_t i : found) keep[i] = 1;
    }
    kept.reserve(static_cast<std::size_t>(std::count(keep.begin(), keep.end(), std::uint8_t{1})));
    for (std::size_t i = 0; i < keep.size(); ++i)
      if (keep[i]) kept.push_back(everything.points[i]);
    // Hands the vector, with its capacity, back to the scratch for the worker's next node.
    all = std::move(everything.points);  // the worker's again
  }
  // The kept points, still in record order, are indexed again with the same box side.
  return Decoded{NodePoints::index(std::move(kept), box_side), std::move(in_box)};
}

PoleRegions::NodePoints PoleRegions::NodePoints::index(std::vector<RawPoint> points, std::int64_t box_side) {
  NodePoints n;
  n.points = std::move(points);
  const std::size_t size = n.points.size();
  // No grid means cell_start stays empty, which find takes as its signal to scan.
  if (size < 64) return n;  // a plain scan is as quick
  std::int64_t x0 = n.points[0][0], x1 = x0, y0 = n.points[0][1], y1 = y0;
  for (const RawPoint& p : n.points) {
    x0 = std::min<std::int64_t>(x0, p[0]), x1 = std::max<std::int64_t>(x1, p[0]);
    y0 = std::min<std::int64_t>(y0, p[1]), y1 = std::max<std::int64_t>(y1, p[1]);
  }
  const std::int64_t w = x1 - x0 + 1, h = y1 - y0 + 1;
  // No narrower than the typical box, nor than gives about 4 points a cell on an even spread.
  const double even =
      std::ceil(std::sqrt(static_cast<double>(w) * static_cast<double>(h) / (static_cast<double>(size) / 4)));
  std::int64_t side = std::max({box_side, static_cast<std::int64_t>(even), std::int64_t{1}});
  auto cells_across = [&](std::int64_t extent) { return (extent - 1) / side + 1; };
  while (cells_across(w) * cells_across(h) > static_cast<std::int64_t>(2 * size + 16)) side *= 2;
  n.x0 = x0, n.y0 = y0, n.side = side, n.nx = cells_across(w), n.ny = cells_across(h);
  const auto cells = static_cast<std::size_t>(n.nx * n.ny);
  auto cell_of = [&](const RawPoint& p) {
    // Cells are row-major, y then x; offsets from x0 and y0 are never negative, so truncating is
    // flooring.
    return static_cast<std::size_t>(((p[1] - y0) / side) * n.nx + (p[0] - x0) / side);
  };
  // Counting sort: counts go into the following slot, a prefix sum turns them into starts, then
  // indices scatter through the cursors in next, which keeps them ascending within each cell.
  n.cell_start.assign(cells + 1, 0);
  for (const RawPoint& p : n.points) ++n.cell_start[cell_of(p) + 1];
  for (std::size_t c = 0; c < cells; ++c) n.cell_start[c + 1] += n.cell_start[c];
  n.by_cell.resize(size);
  std::vector<std::uint32_t> next(n.cell_start.begin(), n.cell_start.end() - 1);
  for (std::uint32_t i = 0; i < size; ++i) n.by_cell[next[cell_of(n.points[i])]++] = i;
  return n;
}

void PoleRegions::NodePoints::find(const RawBox& box, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (cell_start.empty()) {
    for (std::uint32_t i = 0; i < points.size(); ++i)
      if (inside(points[i], box)) out.push_back(i);
    return;
  }
  // floor_div matters for boxes beyond the grid: with x0 = 100 and side 10, a box max x of 95
  // gives -1 rather than 0, so cx1 < cx0 and no cell is scanned.
  const std::int64_t cx0 = std::max<std::int64_t>(floor_div(box[0] - x0, side), 0);
  const std::int64_t cy0 = std::max<std::int64_t>(floor_div(box[1] - y0, side), 0);
  const std::int64_t cx1 = std::min<std::int64_t>(floor_div(box[3] - x0, side), nx - 1);
  const std::int64_t cy1 = std::min<std::int64_t>(floor_div(box[4] - y0, side), ny - 1);
  std::size_t cells_with_points = 0;
  for (std::int64_t cy = cy0; cy <= cy1; ++cy) {
    for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
      const auto c = static_cast<std::size_t>(cy * nx + cx);
      const std::size_t before = out.size();
      for (std::uint32_t k = cell_start[c]; k < cell_start[c + 1]; ++k) {
        const std::uint32_t i = by_cell[k];
        if (inside(points[i], box)) out.push_back(i);
      }
      // Matches from one cell are already ascending, so a sort is needed only when two or more
      // cells contributed.
      cells_with_points += out.size() > before;
    }
  }
  if (cells_with_points > 1) std::sort(out.begin(), out.end());  // back into record order
}

std::optional<std::uint64_t> PoleRegions::count(std::size_t box) const {
  const Plan& plan = plans_[box];
  // No answer for a box left to its own query or for one whose node failed to decode.
  if (!plan.shared) return std::nullopt;
  for (std::uint32_t n : plan.nodes)
    if (!nodes_[n].kept) return std::nullopt;
  return plan.points;
}

bool PoleRegions::collect(std::size_t box, std::vector<std::uint32_t>& scratch,
                          std::vector<RawPoint>& out) const {
  const Plan& plan = plans_[box];
  if (!plan.shared) return false;
  // Every node is checked before anything is appended, so out stays unchanged on false.
  for (std::uint32_t n : plan.nodes)
    if (!nodes_[n].kept) return false;
  for (std::uint32_t n : plan.nodes) {
    const NodePoints& node = *nodes_[n].kept;
    // The query's node order, then ascending record indices within each node, is the order the
    // box's own query returns.
    node.find(plan.box, scratch);
    for (std::uint32_t i : scratch) out.push_back(node.points[i]);
  }
  return true;
}

}  // namespace zavo::classify::detail
