#include "classify/poles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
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

class SharedChunks;
std::optional<std::uint64_t> collect_shared(SharedChunks& chunks, const copc::PointIter& query,
                                            const copc::Bounds& box, const Corridor& corridor,
                                            const las::LasHeader& header, PoleWork& work);

// Reads the pole's box query into the corridor points; the number of points the query returned. From the
// shared chunks when there are some and they hold every node of the query.
base::JobResult<std::uint64_t> collect_corridor(copc::CopcReader& reader, SharedChunks* shared,
                                                const Vertex& a, const Vertex& b, const ClassifyDistances& d,
                                                PoleWork& work) {
  const double margin = d.pole_query_margin;
  copc::Bounds box;
  box.min = {std::min(a[0], b[0]) - margin, std::min(a[1], b[1]) - margin, std::min(a[2], b[2]) - margin};
  box.max = {std::max(a[0], b[0]) + margin, std::max(a[1], b[1]) + margin, std::max(a[2], b[2]) + margin};
  auto query = reader.points(copc::LodSelection::all(), copc::BoundsSelection::within_box(box));
  if (!query) return base::job_failed(fmt::format("Failed to query pole region: {}", query.error().message));
  const Corridor corridor = segment_corridor(a[0], a[1], b[0], b[1], margin);
  if (shared != nullptr) {
    if (auto returned = collect_shared(*shared, *query, box, corridor, reader.header(), work))
      return *returned;
    work.corridor.clear();
  }
  std::uint64_t returned = 0;
  while (auto item = query->next()) {
    if (!*item) return base::job_failed(fmt::format("Failed to query pole region: {}", item->error().message));
    const las::LasPoint& p = **item;
    ++returned;
    if (point_in_polygon(p.x, p.y, corridor)) work.corridor.push_back({p.x, p.y, p.z});
  }
  return returned;
}

// Decoded chunks that the pole queries share: neighbouring poles' boxes meet the same nodes of the upper
// levels, and each query would decode them whole again. A node is decoded once, by the first worker that
// asks, and kept while it was used recently enough to fit the budget. A chunk that cannot be read or decoded
// is not kept: its pole is then read through its query as before, which meets the failure itself and
// reports it in its own words.
class SharedChunks {
 public:
  using Records = std::shared_ptr<const std::vector<std::uint8_t>>;

  SharedChunks(io::FileReader file, laz::LazVlr vlr, std::size_t record_len, std::uint64_t max_points)
      : file_(std::move(file)), vlr_(std::move(vlr)), record_len_(record_len), max_points_(max_points) {}

  // The node's records, or null.
  Records get(const copc::OctreeNode& node) {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto it = slots_.find(node.key);
      if (it == slots_.end()) break;
      if (it->second.records) {
        it->second.used = ++clock_;
        return it->second.records;
      }
      changed_.wait(lock);                             // another worker is decoding it
      if (!slots_.contains(node.key)) return nullptr;  // it failed there
    }
    slots_[node.key];  // decoding
    lock.unlock();
    Records records = decode(node);
    lock.lock();
    if (!records) {
      slots_.erase(node.key);
    } else {
      Slot& slot = slots_[node.key];
      slot.records = records;
      slot.used = ++clock_;
      held_ += records->size();
      evict();
    }
    lock.unlock();
    changed_.notify_all();
    return records;
  }

 private:
  struct Slot {
    Records records;  // null while being decoded
    std::uint64_t used = 0;
  };
  static constexpr std::size_t kBudget = std::size_t{96} << 20;

  Records decode(const copc::OctreeNode& node) const {
    try {
      const auto count = static_cast<std::uint64_t>(node.point_count);
      const std::uint64_t size = file_.size();
      if (count > max_points_ || node.byte_size <= 0 || node.offset > size ||
          static_cast<std::uint64_t>(node.byte_size) > size - node.offset)
        return nullptr;
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(node.byte_size));
      if (!file_.read_at(node.offset, bytes.data(), bytes.size())) return nullptr;
      auto decoder = laz::ChunkDecompressor::create(vlr_, laz::DecodedFields::coordinates);
      if (!decoder) return nullptr;
      auto records =
          std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(count) * record_len_);
      if (!decoder->decompress(bytes, count, *records)) return nullptr;
      return records;
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  // Drops the least recently used chunks beyond the budget (their users keep theirs until done).
  void evict() {
    while (held_ > kBudget) {
      auto oldest = slots_.end();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second.records && (oldest == slots_.end() || it->second.used < oldest->second.used))
          oldest = it;
      if (oldest == slots_.end()) return;
      held_ -= oldest->second.records->size();
      slots_.erase(oldest);
    }
  }

  const io::FileReader file_;
  const laz::LazVlr vlr_;
  const std::size_t record_len_;
  const std::uint64_t max_points_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unordered_map<copc::VoxelKey, Slot, copc::VoxelKeyHash> slots_;
  std::uint64_t clock_ = 0;
  std::size_t held_ = 0;
};

// True when every entry with points hangs below nodes the hierarchy holds, inside the octree: then no query
// ends with an error for points it cannot reach, and a pole's points can be read from shared chunks.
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

// collect_corridor from shared chunks: the query's nodes in its order, their records filtered by the box's
// integer bounds as the query filters them. Nothing when a chunk is not at hand.
std::optional<std::uint64_t> collect_shared(SharedChunks& chunks, const copc::PointIter& query,
                                            const copc::Bounds& box, const Corridor& corridor,
                                            const las::LasHeader& header, PoleWork& work) {
  const auto& t = header.transforms;
  std::array<std::int32_t, 6> raw{};
  const double values[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
  const las::Transform* transforms[6] = {&t.x, &t.y, &t.z, &t.x, &t.y, &t.z};
  for (int i = 0; i < 6; ++i) {
    auto v = transforms[i]->inverse(values[i]);
    if (!v) return std::nullopt;
    raw[static_cast<std::size_t>(i)] = *v;
  }
  const std::size_t len = header.point_format.len();
  std::uint64_t returned = 0;
  for (const copc::OctreeNode& node : query.selected_nodes()) {
    const auto records = chunks.get(node);
    if (!records) return std::nullopt;
    for (std::size_t at = 0; at < records->size(); at += len) {
      const std::uint8_t* r = records->data() + at;
      const auto x = io::load_le<std::int32_t>(r), y = io::load_le<std::int32_t>(r + 4),
                 z = io::load_le<std::int32_t>(r + 8);
      if (x < raw[0] || y < raw[1] || z < raw[2] || x > raw[3] || y > raw[4] || z > raw[5]) continue;
      ++returned;
      const double px = t.x.direct(x), py = t.y.direct(y), pz = t.z.direct(z);
      if (point_in_polygon(px, py, corridor)) work.corridor.push_back({px, py, pz});
    }
  }
  return returned;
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

PoleOutcome run_pole(PoleWorker& worker, SharedChunks* shared, const Polyline& pole,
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
  auto returned = collect_corridor(*worker.reader, shared, pole[0], pole[1], d, work);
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
  // Chunks shared between the poles when the file's hierarchy leads to all its entries (else every pole
  // reads its own query, whose error about the points it cannot reach must stay its own).
  std::optional<SharedChunks> shared;
  if (auto reader = open_reader(); reader && every_entry_reachable(reader->hierarchy_entries())) {
    if (auto direct = io::FileReader::open(file))
      shared.emplace(std::move(*direct), reader->laz_vlr(), reader->header().point_format.len(),
                     reader->header().number_of_points);
  }
  SharedChunks* chunks = shared ? &*shared : nullptr;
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
        return run_pole(worker, chunks, poles[i], distances, transforms);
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
