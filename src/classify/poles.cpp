#include "classify/poles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "classify/progress.hpp"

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

// Reads the pole's box query into the corridor points; the number of points the query returned.
base::JobResult<std::uint64_t> collect_corridor(copc::CopcReader& reader, const Vertex& a, const Vertex& b,
                                                const ClassifyDistances& d, PoleWork& work) {
  const double margin = d.pole_query_margin;
  copc::Bounds box;
  box.min = {std::min(a[0], b[0]) - margin, std::min(a[1], b[1]) - margin, std::min(a[2], b[2]) - margin};
  box.max = {std::max(a[0], b[0]) + margin, std::max(a[1], b[1]) + margin, std::max(a[2], b[2]) + margin};
  auto query = reader.points(copc::LodSelection::all(), copc::BoundsSelection::within_box(box));
  if (!query) return base::job_failed(fmt::format("Failed to query pole region: {}", query.error().message));
  const Corridor corridor = segment_corridor(a[0], a[1], b[0], b[1], margin);
  std::uint64_t returned = 0;
  while (auto item = query->next()) {
    if (!*item) return base::job_failed(fmt::format("Failed to query pole region: {}", item->error().message));
    const las::LasPoint& p = **item;
    ++returned;
    if (point_in_polygon(p.x, p.y, corridor)) work.corridor.push_back({p.x, p.y, p.z});
  }
  return returned;
}

// Seeds, upper points, clusters; the keys of the pole's points go into `keys`.
void classify_corridor(const Vertex& a, const Vertex& b, const ClassifyDistances& d,
                       const las::Transforms& transforms, PoleWork& work, PoleKeySet& keys) {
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
    keys.insert(point_key(p.x, p.y, p.z, transforms));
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

std::vector<std::int32_t> dbscan(const std::vector<Point3>& points, double eps) {
  constexpr std::size_t kMinPoints = 3;
  const double eps2 = eps * eps;
  const std::size_t n = points.size();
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
    region_query(points, i, eps2, neighbours);
    if (neighbours.size() < kMinPoints) continue;  // noise for now; a later cluster may still take it
    labels[i] = cluster;
    queue.assign(neighbours.begin(), neighbours.end());
    for (std::size_t k : queue) queued[k] = 1;
    for (std::size_t at = 0; at < queue.size(); ++at) {
      const std::size_t q = queue[at];
      if (!visited[q]) {
        visited[q] = 1;
        region_query(points, q, eps2, neighbours);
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

base::JobResult<PoleKeySet> classify_poles(copc::CopcReader& reader, const std::vector<Polyline>& poles,
                                           const ClassifyDistances& distances, const las::Transforms& transforms,
                                           std::string_view cancel_key, const events::AppHandle& app) {
  PoleKeySet keys;
  PoleWork work;
  for (const Polyline& pole : poles) {
    if (is_classification_cancelled(cancel_key)) return base::job_cancelled("Classification cancelled");
    if (pole.size() < 2) continue;
    const Vertex& a = pole[0];
    const Vertex& b = pole[1];
    work.clear();
    auto returned = collect_corridor(reader, a, b, distances, work);
    if (!returned) return std::unexpected(std::move(returned.error()));
    app.diagnostic(fmt::format("[poles] Pole bbox query returned {} points, {} inside polygon", *returned,
                               work.corridor.size()));
    if (work.corridor.empty()) continue;
    classify_corridor(a, b, distances, transforms, work, keys);
  }
  return keys;
}

}  // namespace zavo::classify
