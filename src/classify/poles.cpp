#include "classify/poles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/ordered_pool.hpp"
#include "classify/progress.hpp"
#include "las/file_io.hpp"
#include "laz/laz.hpp"

namespace zavo::classify {
namespace {

// What one pole works on; kept across poles so that the per-point work allocates nothing once warm.
struct PoleWork {
  std::vector<Point3> corridor;  // the query's points inside the margin corridor, in query order
  std::vector<std::uint8_t> seed;
  std::vector<Point3> upper;
  std::vector<std::size_t> upper_index;  // corridor index of each upper point

  void clear() {
    corridor.clear();
    seed.clear();
    upper.clear();
    upper_index.clear();
  }
};

// The box a pole's query asks for: its axis's bounding box widened by the margin.
copc::Bounds pole_box(const Vertex& a, const Vertex& b, double margin) {
  copc::Bounds box;
  box.min = {std::min(a[0], b[0]) - margin, std::min(a[1], b[1]) - margin, std::min(a[2], b[2]) - margin};
  box.max = {std::max(a[0], b[0]) + margin, std::max(a[1], b[1]) + margin, std::max(a[2], b[2]) + margin};
  return box;
}

// A box in the file's integer coordinates, as the query filters records by it: min x, y, z, max x, y, z.
using RawBox = std::array<std::int32_t, 6>;
using RawPoint = std::array<std::int32_t, 3>;

std::optional<RawBox> raw_box(const copc::Bounds& box, const las::Transforms& t) {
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

bool inside(const RawPoint& p, const RawBox& box) {
  return p[0] >= box[0] && p[1] >= box[1] && p[2] >= box[2] && p[0] <= box[3] && p[1] <= box[4] && p[2] <= box[5];
}

// The points of the poles' boxes, read once for all poles. Along a line, neighbouring poles' boxes meet the
// same nodes, and on a dense survey the boxes together meet nearly every node of the file: each such node is
// decoded once (its coordinates only), all nodes side by side on the workers, largest first, and only its
// points inside some pole's box are kept, in record order. A pole then takes its query's nodes in the
// query's order and their kept points inside its own box: exactly what its query returns.
class PoleNodes {
 public:
  // What one pole reads from here, when it can.
  struct Plan {
    bool shared = false;  // else the pole reads its own query
    RawBox box{};
    std::vector<std::size_t> nodes;  // the query's nodes, in its order
  };

  // Plans every pole with two or more vertices whose query and box can be worked out.
  PoleNodes(copc::CopcReader& reader, const std::vector<Polyline>& poles, double margin) : plans_(poles.size()) {
    std::unordered_map<copc::VoxelKey, std::size_t, copc::VoxelKeyHash> index;
    for (std::size_t i = 0; i < poles.size(); ++i) {
      if (poles[i].size() < 2) continue;
      const copc::Bounds box = pole_box(poles[i][0], poles[i][1], margin);
      auto raw = raw_box(box, reader.header().transforms);
      if (!raw) continue;
      auto query = reader.points(copc::LodSelection::all(), copc::BoundsSelection::within_box(box));
      if (!query) continue;
      Plan& plan = plans_[i];
      plan.shared = true;
      plan.box = *raw;
      for (const copc::OctreeNode& node : query->selected_nodes()) {
        auto [at, added] = index.try_emplace(node.key, nodes_.size());
        if (added) nodes_.push_back({node.offset, node.byte_size, node.point_count, {}, {}});
        nodes_[at->second].boxes.push_back(*raw);
        plan.nodes.push_back(at->second);
      }
    }
  }

  // Decodes the planned nodes. A node that cannot be read or decoded is left out: the poles that need it
  // read their own queries, which meet the failure themselves and report it in their own words. False when
  // the classification was cancelled meanwhile.
  bool decode(const io::FileReader& file, const laz::LazVlr& vlr, std::size_t record_len, std::uint64_t max_points,
              std::string_view cancel_key) {
    std::vector<std::size_t> order(nodes_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return nodes_[a].points > nodes_[b].points; });
    struct Worker {
      laz::Result<laz::ChunkDecompressor> decoder;
      std::vector<std::uint8_t> bytes, records;
    };
    base::OrderedPool<std::size_t, std::optional<std::vector<RawPoint>>, Worker> pool(
        base::worker_count(0, nodes_.size()),
        [&vlr] { return Worker{laz::ChunkDecompressor::create(vlr, laz::DecodedFields::coordinates), {}, {}}; },
        [&](Worker& worker, std::size_t& i) { return decode_node(worker, nodes_[i], file, record_len, max_points); });
    for (std::size_t i : order) pool.submit(i);
    for (std::size_t i : order) {
      auto kept = pool.take();
      if (is_classification_cancelled(cancel_key)) return false;
      if (kept && *kept) {
        nodes_[i].kept = std::move(**kept);
        nodes_[i].decoded = true;
      }
    }
    return true;
  }

  // collect_corridor for a planned pole whose nodes were all decoded; nothing otherwise.
  std::optional<std::uint64_t> collect(std::size_t pole, const Corridor& corridor, const las::Transforms& t,
                                       std::vector<Point3>& out) const {
    const Plan& plan = plans_[pole];
    if (!plan.shared) return std::nullopt;
    for (std::size_t n : plan.nodes)
      if (!nodes_[n].decoded) return std::nullopt;
    std::uint64_t returned = 0;
    for (std::size_t n : plan.nodes) {
      for (const RawPoint& p : nodes_[n].kept) {
        if (!inside(p, plan.box)) continue;
        ++returned;
        const double px = t.x.direct(p[0]), py = t.y.direct(p[1]), pz = t.z.direct(p[2]);
        if (point_in_polygon(px, py, corridor)) out.push_back({px, py, pz});
      }
    }
    return returned;
  }

 private:
  struct Node {
    std::uint64_t offset = 0;
    std::int32_t byte_size = 0;
    std::int32_t points = 0;
    std::vector<RawBox> boxes;  // of the poles whose queries select it
    std::vector<RawPoint> kept;
    bool decoded = false;
  };

  template <class Worker>
  static std::optional<std::vector<RawPoint>> decode_node(Worker& worker, const Node& node,
                                                          const io::FileReader& file, std::size_t record_len,
                                                          std::uint64_t max_points) {
    const auto count = static_cast<std::uint64_t>(std::max(node.points, 0));
    const std::uint64_t size = file.size();
    if (count == 0) return std::vector<RawPoint>{};
    // The reader's own limits: a node's count is read from the file, and the poles' own queries meet the
    // reader's error for a node that breaks them.
    if (!worker.decoder || count > max_points || count * record_len > laz::kMaxChunkRecordBytes ||
        node.byte_size <= 0 || node.offset > size ||
        static_cast<std::uint64_t>(node.byte_size) > size - node.offset)
      return std::nullopt;
    worker.bytes.resize(static_cast<std::size_t>(node.byte_size));
    if (!file.read_at(node.offset, worker.bytes.data(), worker.bytes.size())) return std::nullopt;
    worker.records.resize(static_cast<std::size_t>(count) * record_len);
    if (!worker.decoder->decompress(worker.bytes, count, worker.records)) return std::nullopt;
    std::vector<RawPoint> kept;
    for (std::size_t at = 0; at < worker.records.size(); at += record_len) {
      const std::uint8_t* r = worker.records.data() + at;
      const RawPoint p{io::load_le<std::int32_t>(r), io::load_le<std::int32_t>(r + 4),
                       io::load_le<std::int32_t>(r + 8)};
      for (const RawBox& box : node.boxes) {
        if (inside(p, box)) {
          kept.push_back(p);
          break;
        }
      }
    }
    return kept;
  }

  std::vector<Plan> plans_;
  std::vector<Node> nodes_;
};

// Reads the pole's box query into the corridor points; the number of points the query returned. From the
// decoded nodes when the pole was planned there and they were all decoded.
base::JobResult<std::uint64_t> collect_corridor(copc::CopcReader& reader, const PoleNodes* shared,
                                                std::size_t pole, const Vertex& a, const Vertex& b,
                                                const ClassifyDistances& d, PoleWork& work) {
  const double margin = d.pole_query_margin;
  const Corridor corridor = segment_corridor(a[0], a[1], b[0], b[1], margin);
  if (shared != nullptr) {
    if (auto returned = shared->collect(pole, corridor, reader.header().transforms, work.corridor))
      return *returned;
    work.corridor.clear();
  }
  auto query = reader.points(copc::LodSelection::all(), copc::BoundsSelection::within_box(pole_box(a, b, margin)));
  if (!query) return base::job_failed(fmt::format("Failed to query pole region: {}", query.error().message));
  std::uint64_t returned = 0;
  while (auto item = query->next()) {
    if (!*item) return base::job_failed(fmt::format("Failed to query pole region: {}", item->error().message));
    const las::LasPoint& p = **item;
    ++returned;
    if (point_in_polygon(p.x, p.y, corridor)) work.corridor.push_back({p.x, p.y, p.z});
  }
  return returned;
}

// True when every entry with points hangs below nodes the hierarchy holds, inside the octree: then no query
// ends with an error for points it cannot reach, and a pole's points can be read from shared nodes.
bool every_entry_reachable(const copc::HierarchyMap& map) {
  for (const auto& [key, entry] : map) {
    if (entry.point_count < 1) continue;
    if (key.level < 0 || key.level > copc::kMaxLevel) return false;
    for (copc::VoxelKey k = key; k.level > 0;) {
      const std::int64_t side = std::int64_t{1} << k.level;
      if (k.x < 0 || k.y < 0 || k.z < 0 || k.x >= side || k.y >= side || k.z >= side) return false;
      k = {k.level - 1, k.x >> 1, k.y >> 1, k.z >> 1};
      if (!map.contains(k)) return false;
    }
  }
  return true;
}

// Seeds, upper points, clusters; the keys of the pole's points go into `keys`.
void classify_corridor(const Vertex& a, const Vertex& b, const ClassifyDistances& d,
                       const las::Transforms& transforms, PoleWork& work, std::vector<PointKey>& keys) {
  const Point3 axis_a{a[0], a[1], a[2]}, axis_b{b[0], b[1], b[2]};
  const Corridor seed_corridor = segment_corridor(a[0], a[1], b[0], b[1], d.pole_distance);
  double zmin = std::numeric_limits<double>::max();
  work.seed.assign(work.corridor.size(), 0);
  for (std::size_t i = 0; i < work.corridor.size(); ++i) {
    const Point3& p = work.corridor[i];
    work.seed[i] = point_in_polygon(p.x, p.y, seed_corridor) &&
                   point_segment_distance(axis_a, axis_b, p) < d.pole_distance;
    zmin = std::fmin(zmin, p.z);  // NaN-ignoring
  }
  const double threshold = zmin + d.min_height_above_lowest;
  for (std::size_t i = 0; i < work.corridor.size(); ++i) {
    if (work.corridor[i].z >= threshold) {
      work.upper.push_back(work.corridor[i]);
      work.upper_index.push_back(i);
    }
  }
  if (work.upper.empty()) return;  // nothing stands above the ground: not even the seeds count

  const std::vector<std::int32_t> labels = dbscan(work.upper, d.dbscan_eps);
  std::int32_t highest = -1;
  for (std::int32_t label : labels) highest = std::max(highest, label);
  std::vector<std::uint8_t> seeded(static_cast<std::size_t>(highest + 1), 0);
  for (std::size_t u = 0; u < labels.size(); ++u) {
    if (labels[u] >= 0 && work.seed[work.upper_index[u]]) seeded[static_cast<std::size_t>(labels[u])] = 1;
  }
  for (std::size_t u = 0; u < labels.size(); ++u) {
    if (labels[u] >= 0 && seeded[static_cast<std::size_t>(labels[u])]) work.seed[work.upper_index[u]] = 1;
  }
  for (std::size_t i = 0; i < work.corridor.size(); ++i) {
    if (!work.seed[i]) continue;
    const Point3& p = work.corridor[i];
    keys.push_back(point_key(p.x, p.y, p.z, transforms));
  }
}

}  // namespace

void region_query(const std::vector<Point3>& points, std::size_t i, double eps2, std::vector<std::size_t>& out) {
  out.clear();
  const Point3& c = points[i];
  for (std::size_t k = 0; k < points.size(); ++k) {
    const double dx = points[k].x - c.x, dy = points[k].y - c.y, dz = points[k].z - c.z;
    if (dx * dx + dy * dy + dz * dz <= eps2) out.push_back(k);
  }
}

namespace {

// The neighbourhoods of region_query, found through a grid of cells a little wider than eps: every point
// within eps of another lies in one of the 27 cells around it. The cell width leaves room for the rounding
// of the coordinates' divisions, as long as the coordinates are not enormous next to eps (then the plain
// scan is used).
class Neighbourhoods {
 public:
  Neighbourhoods(const std::vector<Point3>& points, double eps) : points_(points), eps2_(eps * eps) {
    if (!(eps > 0.0) || !std::isfinite(eps)) return;
    cell_ = eps * 1.0001;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Point3& p = points[i];
      if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;  // nobody's neighbour
      if (std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)}) / cell_ > 1e11) {
        cells_.clear();
        cell_ = 0;
        return;
      }
      cells_[cell_of(p)].push_back(static_cast<std::uint32_t>(i));
    }
  }

  // The ascending indices within eps of point i, i itself included.
  void query(std::size_t i, std::vector<std::size_t>& out) const {
    if (cell_ == 0) return region_query(points_, i, eps2_, out);
    out.clear();
    const Point3& c = points_[i];
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z)) return;
    const Cell home = cell_of(c);
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          auto it = cells_.find({home.x + dx, home.y + dy, home.z + dz});
          if (it == cells_.end()) continue;
          for (std::uint32_t k : it->second) {
            const Point3& p = points_[k];
            const double ex = p.x - c.x, ey = p.y - c.y, ez = p.z - c.z;
            if (ex * ex + ey * ey + ez * ez <= eps2_) out.push_back(k);
          }
        }
    std::sort(out.begin(), out.end());
  }

 private:
  struct Cell {
    std::int64_t x, y, z;
    bool operator==(const Cell&) const = default;
  };
  struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept {
      std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ULL;
      h = (h ^ static_cast<std::uint64_t>(c.y)) * 0xC2B2AE3D27D4EB4FULL;
      h = (h ^ static_cast<std::uint64_t>(c.z)) * 0x165667B19E3779F9ULL;
      return static_cast<std::size_t>(h ^ (h >> 31));
    }
  };
  Cell cell_of(const Point3& p) const {
    return {static_cast<std::int64_t>(std::floor(p.x / cell_)), static_cast<std::int64_t>(std::floor(p.y / cell_)),
            static_cast<std::int64_t>(std::floor(p.z / cell_))};
  }

  const std::vector<Point3>& points_;
  double eps2_;
  double cell_ = 0;  // 0: scan every point
  std::unordered_map<Cell, std::vector<std::uint32_t>, CellHash> cells_;
};

}  // namespace

std::vector<std::int32_t> dbscan(const std::vector<Point3>& points, double eps) {
  constexpr std::size_t kMinPoints = 3;
  const std::size_t n = points.size();
  const Neighbourhoods neighbourhoods(points, eps);
  std::vector<std::int32_t> labels(n, -1);
  std::vector<std::uint8_t> visited(n, 0);
  // Whether an index stands in the current cluster's queue: the queue only grows, so a flag per point
  // answers what a search of the whole queue would.
  std::vector<std::uint8_t> queued(n, 0);
  std::vector<std::size_t> queue, neighbours;
  std::int32_t cluster = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (visited[i]) continue;
    visited[i] = 1;
    neighbourhoods.query(i, neighbours);
    if (neighbours.size() < kMinPoints) continue;  // noise for now; a later cluster may still take it
    labels[i] = cluster;
    queue.assign(neighbours.begin(), neighbours.end());
    for (std::size_t k : queue) queued[k] = 1;
    for (std::size_t at = 0; at < queue.size(); ++at) {
      const std::size_t q = queue[at];
      if (!visited[q]) {
        visited[q] = 1;
        neighbourhoods.query(q, neighbours);
        if (neighbours.size() >= kMinPoints) {
          for (std::size_t k : neighbours) {
            if (queued[k]) continue;
            queued[k] = 1;
            queue.push_back(k);
          }
        }
      }
      if (labels[q] == -1) labels[q] = cluster;
    }
    for (std::size_t k : queue) queued[k] = 0;
    ++cluster;
  }
  return labels;
}

namespace {

// What one pole gives: nothing (fewer than two vertices), its query's figures and keys, or why it failed.
struct PoleOutcome {
  bool queried = false;
  std::uint64_t returned = 0;
  std::size_t inside = 0;
  std::vector<PointKey> keys;
  std::optional<std::string> error;
};

// A worker of the pole phase: its own reader of the file and its own working lists.
struct PoleWorker {
  copc::Result<copc::CopcReader> reader;
  PoleWork work;
};

PoleOutcome run_pole(PoleWorker& worker, const PoleNodes* shared, std::size_t index, const Polyline& pole,
                     const ClassifyDistances& d, const las::Transforms& transforms) {
  PoleOutcome out;
  if (pole.size() < 2) return out;
  out.queried = true;
  if (!worker.reader) {
    out.error = fmt::format("Failed to query pole region: {}", worker.reader.error().message);
    return out;
  }
  PoleWork& work = worker.work;
  work.clear();
  auto returned = collect_corridor(*worker.reader, shared, index, pole[0], pole[1], d, work);
  if (!returned) {
    out.error = std::move(returned.error().message);
    return out;
  }
  out.returned = *returned;
  out.inside = work.corridor.size();
  if (!work.corridor.empty()) classify_corridor(pole[0], pole[1], d, transforms, work, out.keys);
  return out;
}

}  // namespace

base::JobResult<PoleKeySet> classify_poles(const OpenReader& open_reader, const std::filesystem::path& file,
                                           const std::vector<Polyline>& poles,
                                           const ClassifyDistances& distances,
                                           const las::Transforms& transforms, std::string_view cancel_key,
                                           const events::AppHandle& app) {
  // The poles' nodes decoded once for all of them when the file's hierarchy leads to all its entries (else
  // every pole reads its own query, whose error about the points it cannot reach must stay its own).
  std::optional<PoleNodes> shared;
  if (auto reader = open_reader(); reader && every_entry_reachable(reader->hierarchy_entries())) {
    if (auto direct = io::FileReader::open(file)) {
      shared.emplace(*reader, poles, distances.pole_query_margin);
      if (!shared->decode(*direct, reader->laz_vlr(), reader->header().point_format.len(),
                          reader->header().number_of_points, cancel_key))
        return base::job_cancelled("Classification cancelled");
    }
  }
  const PoleNodes* nodes = shared ? &*shared : nullptr;
  // Poles are independent: workers, each with its own reader, work a few poles ahead, and their outcomes are
  // taken here in pole order, so that lines, cancels and failures come as one pole after the other would.
  const unsigned threads = base::worker_count(0, poles.size());
  base::OrderedPool<std::size_t, PoleOutcome, PoleWorker> pool(
      threads,
      [&open_reader] {
        PoleWorker worker{open_reader(), {}};
        if (worker.reader) worker.reader->set_worker_threads(1);
        return worker;
      },
      [&](PoleWorker& worker, std::size_t& i) {
        return run_pole(worker, nodes, i, poles[i], distances, transforms);
      });
  std::size_t submitted = 0;
  auto keep_ahead = [&] {
    while (submitted < poles.size() && pool.pending() < 2 * std::size_t{threads}) pool.submit(submitted++);
  };
  PoleKeySet keys;
  for (std::size_t i = 0; i < poles.size(); ++i) {
    if (is_classification_cancelled(cancel_key)) return base::job_cancelled("Classification cancelled");
    keep_ahead();
    auto outcome = pool.take();
    if (!outcome) return base::job_failed(fmt::format("Failed to query pole region: {}", outcome.error()));
    const PoleOutcome& pole = *outcome;
    if (!pole.queried) continue;
    if (pole.error) return base::job_failed(*pole.error);
    app.diagnostic(
        fmt::format("[poles] Pole bbox query returned {} points, {} inside polygon", pole.returned, pole.inside));
    for (const PointKey& key : pole.keys) keys.insert(key);
  }
  return keys;
}

}  // namespace zavo::classify
