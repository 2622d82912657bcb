#include "classify/poles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include "base/ordered_pool.hpp"
#include "classify/dbscan.hpp"
#include "classify/detail/pole_regions.hpp"
#include "classify/progress.hpp"
#include "las/file_io.hpp"

namespace zavo::classify {
namespace {

using detail::PoleRegions;
using detail::RawPoint;
using detail::Stop;

constexpr std::uint32_t kNoAxis = std::numeric_limits<std::uint32_t>::max();

// The box a pole's query asks for: its axis's bounding box widened by the margin.
copc::Bounds pole_box(const Vertex& a, const Vertex& b, double margin) {
  copc::Bounds box;
  box.min = {std::min(a[0], b[0]) - margin, std::min(a[1], b[1]) - margin, std::min(a[2], b[2]) - margin};
  box.max = {std::max(a[0], b[0]) + margin, std::max(a[1], b[1]) + margin, std::max(a[2], b[2]) + margin};
  return box;
}

// A pole's outcome depends on its first two vertices alone: poles whose two vertices are the same, bit for
// bit, share one. `of_pole` gives each pole's axis (kNoAxis for fewer than two vertices); `first` each
// axis's first pole, in pole order.
struct Axes {
  std::vector<std::uint32_t> of_pole;
  std::vector<std::size_t> first;
};

Axes distinct_axes(const std::vector<Polyline>& poles) {
  using Bits = std::array<std::uint64_t, 6>;
  struct BitsHash {
    std::size_t operator()(const Bits& b) const noexcept {
      std::uint64_t h = 0x9E3779B97F4A7C15ULL;
      for (std::uint64_t v : b) h = (h ^ v) * 0xC2B2AE3D27D4EB4FULL;
      return static_cast<std::size_t>(h ^ (h >> 32));
    }
  };
  Axes axes;
  axes.of_pole.assign(poles.size(), kNoAxis);
  std::unordered_map<Bits, std::uint32_t, BitsHash> seen;
  for (std::size_t i = 0; i < poles.size(); ++i) {
    if (poles[i].size() < 2) continue;
    Bits bits;
    for (std::size_t k = 0; k < 6; ++k) bits[k] = std::bit_cast<std::uint64_t>(poles[i][k / 3][k % 3]);
    auto [at, added] = seen.try_emplace(bits, static_cast<std::uint32_t>(axes.first.size()));
    if (added) axes.first.push_back(i);
    axes.of_pole[i] = at->second;
  }
  return axes;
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

// What one axis gives: its query's figures and keys, why it failed, or that it was stopped.
struct PoleOutcome {
  std::uint64_t returned = 0;
  std::size_t inside = 0;
  std::vector<PointKey> keys;
  std::optional<std::string> error;
  bool stopped = false;
};

// A worker of the pole phase: its working lists, kept across poles so that the per-point work allocates
// nothing once warm, and its own reader of the file, opened when a pole reads its own query.
struct PoleWorker {
  std::optional<copc::Result<copc::CopcReader>> reader;
  std::vector<RawPoint> raw;
  std::vector<std::uint32_t> scratch;
  std::vector<Point3> corridor;  // the query's points inside the margin corridor, in query order
  std::vector<std::uint8_t> seed;
  std::vector<Point3> upper;
  std::vector<std::size_t> upper_index;  // corridor index of each upper point
};

// Reads the pole's box query into the corridor points; the number of points the query returned. From the
// shared nodes when they serve the pole, else through the worker's own reader.
std::optional<std::uint64_t> collect_corridor(const OpenReader& open_reader, const PoleRegions* regions,
                                              std::size_t axis, const Vertex& a, const Vertex& b,
                                              const ClassifyDistances& d, const las::Transforms& t,
                                              PoleWorker& w, PoleOutcome& out, const Stop& stop) {
  const double margin = d.pole_query_margin;
  const Corridor corridor = segment_corridor(a[0], a[1], b[0], b[1], margin);
  w.raw.clear();
  if (regions != nullptr && regions->collect(axis, w.scratch, w.raw)) {
    for (const RawPoint& p : w.raw) {
      const double px = t.x.direct(p[0]), py = t.y.direct(p[1]), pz = t.z.direct(p[2]);
      if (point_in_polygon(px, py, corridor)) w.corridor.push_back({px, py, pz});
    }
    return w.raw.size();
  }
  if (!w.reader) {
    w.reader.emplace(open_reader());
    if (*w.reader) (*w.reader)->set_worker_threads(1);
  }
  if (!*w.reader) {
    out.error = fmt::format("Failed to query pole region: {}", w.reader->error().message);
    return std::nullopt;
  }
  auto query = (*w.reader)->points(copc::LodSelection::all(),
                                   copc::BoundsSelection::within_box(pole_box(a, b, margin)));
  if (!query) {
    out.error = fmt::format("Failed to query pole region: {}", query.error().message);
    return std::nullopt;
  }
  std::uint64_t returned = 0;
  while (auto item = query->next()) {
    if (!*item) {
      out.error = fmt::format("Failed to query pole region: {}", item->error().message);
      return std::nullopt;
    }
    const las::LasPoint& p = **item;
    if (++returned % 65'536 == 0 && stop()) {
      out.stopped = true;
      return std::nullopt;
    }
    if (point_in_polygon(p.x, p.y, corridor)) w.corridor.push_back({p.x, p.y, p.z});
  }
  return returned;
}

// Seeds, upper points, clusters; the keys of the pole's points go into `keys`. False when stopped.
bool classify_corridor(const Vertex& a, const Vertex& b, const ClassifyDistances& d,
                       const las::Transforms& transforms, PoleWorker& w, std::vector<PointKey>& keys,
                       const Stop& stop) {
  const Point3 axis_a{a[0], a[1], a[2]}, axis_b{b[0], b[1], b[2]};
  const Corridor seed_corridor = segment_corridor(a[0], a[1], b[0], b[1], d.pole_distance);
  double zmin = std::numeric_limits<double>::max();
  w.seed.assign(w.corridor.size(), 0);
  for (std::size_t i = 0; i < w.corridor.size(); ++i) {
    const Point3& p = w.corridor[i];
    w.seed[i] = point_in_polygon(p.x, p.y, seed_corridor) &&
                point_segment_distance(axis_a, axis_b, p) < d.pole_distance;
    zmin = std::fmin(zmin, p.z);  // NaN-ignoring
  }
  const double threshold = zmin + d.min_height_above_lowest;
  w.upper.clear();
  w.upper_index.clear();
  for (std::size_t i = 0; i < w.corridor.size(); ++i) {
    if (w.corridor[i].z >= threshold) {
      w.upper.push_back(w.corridor[i]);
      w.upper_index.push_back(i);
    }
  }
  if (w.upper.empty()) return true;  // nothing stands above the ground: not even the seeds count

  const auto labels = dbscan(w.upper, d.dbscan_eps, stop);
  if (!labels) return false;
  // Which points share a cluster is all the seeded-cluster rule asks.
  std::int32_t highest = -1;
  for (std::int32_t label : *labels) highest = std::max(highest, label);
  std::vector<std::uint8_t> seeded(static_cast<std::size_t>(highest + 1), 0);
  for (std::size_t u = 0; u < labels->size(); ++u) {
    const std::int32_t label = (*labels)[u];
    if (label >= 0 && w.seed[w.upper_index[u]]) seeded[static_cast<std::size_t>(label)] = 1;
  }
  for (std::size_t u = 0; u < labels->size(); ++u) {
    const std::int32_t label = (*labels)[u];
    if (label >= 0 && seeded[static_cast<std::size_t>(label)]) w.seed[w.upper_index[u]] = 1;
  }
  for (std::size_t i = 0; i < w.corridor.size(); ++i) {
    if (!w.seed[i]) continue;
    const Point3& p = w.corridor[i];
    keys.push_back(point_key(p.x, p.y, p.z, transforms));
  }
  return true;
}

PoleOutcome run_pole(const OpenReader& open_reader, PoleWorker& worker, const PoleRegions* regions,
                     std::size_t axis, const Polyline& pole, const ClassifyDistances& d,
                     const las::Transforms& transforms, const Stop& stop) {
  PoleOutcome out;
  if (stop()) {
    out.stopped = true;
    return out;
  }
  worker.corridor.clear();
  auto returned =
      collect_corridor(open_reader, regions, axis, pole[0], pole[1], d, transforms, worker, out, stop);
  if (!returned) return out;
  out.returned = *returned;
  out.inside = worker.corridor.size();
  if (!worker.corridor.empty() && !classify_corridor(pole[0], pole[1], d, transforms, worker, out.keys, stop))
    out.stopped = true;
  return out;
}

// The points of every pole's box read once for all poles, when the file's hierarchy leads to all its entries
// (else every pole reads its own query, whose error about the points it cannot reach must stay its own).
// False when stopped.
bool read_regions(const OpenReader& open_reader, const std::filesystem::path& file,
                  const std::vector<Polyline>& poles, const Axes& axes, double margin, const Stop& stop,
                  std::optional<PoleRegions>& regions) {
  auto reader = open_reader();
  if (!reader || !every_entry_reachable(reader->hierarchy_entries())) return true;
  auto direct = io::FileReader::open(file);
  if (!direct) return true;
  std::vector<copc::Bounds> boxes;
  boxes.reserve(axes.first.size());
  for (std::size_t pole : axes.first) boxes.push_back(pole_box(poles[pole][0], poles[pole][1], margin));
  regions = PoleRegions::plan(*reader, boxes, stop);
  if (!regions) return false;
  return regions->decode(*direct, reader->laz_vlr(), reader->header().point_format.len(),
                         reader->header().number_of_points, stop);
}

// Consecutive axes that one worker takes at once: a job per axis would cost more in handing over than a
// small pole costs. A run closes once the points its boxes hold, with an allowance per pole, reach a
// limit; an axis whose points are not known (it reads its own query) runs alone.
struct AxisRun {
  std::size_t first = 0, end = 0;
};

std::vector<AxisRun> axis_runs(std::size_t axes, const PoleRegions* regions) {
  constexpr std::uint64_t kPerPole = 256, kRunWork = 16'384;
  std::vector<AxisRun> runs;
  std::uint64_t work = 0;
  for (std::size_t axis = 0; axis < axes; ++axis) {
    const auto points = regions != nullptr ? regions->count(axis) : std::nullopt;
    if (runs.empty() || work >= kRunWork || !points) {
      runs.push_back({axis, axis});
      work = 0;
    }
    ++runs.back().end;
    work += points ? *points + kPerPole : kRunWork;
  }
  return runs;
}

// Room to make in the key set at once: the points of the boxes, at most 2 M.
std::size_t expected_keys(std::size_t axes, const PoleRegions* regions) {
  constexpr std::uint64_t kMost = std::uint64_t{1} << 21;
  std::uint64_t points = 0;
  for (std::size_t axis = 0; regions != nullptr && axis < axes && points < kMost; ++axis)
    points += regions->count(axis).value_or(0);
  return static_cast<std::size_t>(std::min(points, kMost));
}

// Sets the flag when it goes out of scope.
struct RaiseOnExit {
  std::atomic<bool>& flag;
  ~RaiseOnExit() { flag = true; }
};

}  // namespace

base::JobResult<PoleKeySet> classify_poles(const OpenReader& open_reader, const std::filesystem::path& file,
                                           const std::vector<Polyline>& poles,
                                           const ClassifyDistances& distances,
                                           const las::Transforms& transforms, std::string_view cancel_key,
                                           const events::AppHandle& app) {
  // The work ahead of the poles in order stops on a cancel, and on the phase ending early.
  std::atomic<bool> ended{false};
  const Stop stop = [&] {
    return ended.load(std::memory_order_relaxed) || is_classification_cancelled(cancel_key);
  };
  const auto cancelled = [] { return base::job_cancelled("Classification cancelled"); };

  const Axes axes = distinct_axes(poles);
  std::optional<PoleRegions> regions;
  if (is_classification_cancelled(cancel_key)) return cancelled();
  if (!axes.first.empty() &&
      !read_regions(open_reader, file, poles, axes, distances.pole_query_margin, stop, regions))
    return cancelled();
  const PoleRegions* shared = regions ? &*regions : nullptr;

  // Distinct axes are independent: workers work a few runs of them ahead, and the outcomes are taken here in
  // pole order, so that lines, cancels and failures come as one pole after the other would.
  const std::vector<AxisRun> runs = axis_runs(axes.first.size(), shared);
  const unsigned threads = base::worker_count(0, runs.size());
  base::OrderedPool<AxisRun, std::vector<PoleOutcome>, PoleWorker> pool(
      threads, [] { return PoleWorker{}; },
      [&](PoleWorker& worker, AxisRun& run) {
        std::vector<PoleOutcome> out;
        for (std::size_t axis = run.first; axis < run.end; ++axis) {
          out.push_back(run_pole(open_reader, worker, shared, axis, poles[axes.first[axis]], distances,
                                 transforms, stop));
          if (out.back().stopped || out.back().error) break;  // the phase ends there
        }
        return out;
      });
  const RaiseOnExit end_work{ended};  // before the pool joins its workers
  std::size_t submitted = 0;
  auto keep_ahead = [&] {
    while (submitted < runs.size() && pool.pending() < 2 * std::size_t{threads})
      pool.submit(runs[submitted++]);
  };
  std::vector<PoleOutcome> run;
  std::size_t run_first = 0, taken = 0;
  // What each axis's line says, for the poles that repeat it.
  std::vector<std::pair<std::uint64_t, std::size_t>> lines;
  lines.reserve(axes.first.size());
  PoleKeySet keys;
  keep_ahead();  // the workers start while the key set is made
  keys.reserve(expected_keys(axes.first.size(), shared));
  for (std::size_t i = 0; i < poles.size(); ++i) {
    if (is_classification_cancelled(cancel_key)) return cancelled();
    const std::uint32_t axis = axes.of_pole[i];
    if (axis == kNoAxis) continue;
    if (axis == taken) {
      if (taken - run_first == run.size()) {
        keep_ahead();
        auto next = pool.take();
        if (!next) return base::job_failed(fmt::format("Failed to query pole region: {}", next.error()));
        run = std::move(*next);
        run_first = taken;
      }
      PoleOutcome& outcome = run[taken++ - run_first];
      if (outcome.stopped) return cancelled();
      if (outcome.error) return base::job_failed(std::move(*outcome.error));
      lines.emplace_back(outcome.returned, outcome.inside);
      keys.insert_all(outcome.keys);
      outcome.keys = {};
    }
    const auto [returned, inside] = lines[axis];
    app.diagnostic(
        fmt::format("[poles] Pole bbox query returned {} points, {} inside polygon", returned, inside));
  }
  return keys;
}

}  // namespace zavo::classify
