#pragma once
// A small power-line corridor for the classification tests, and the expected class of every point worked
// out independently of the job: no octree, no grid index, every point tested against every feature.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "classify/input.hpp"
#include "copc/reader.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"
#include "las/point.hpp"
#include "las/writer.hpp"

namespace zavo::classify::testing {

namespace fs = std::filesystem;

// Features in a projected system's coordinates (x, y, z in file units), before any transformation.
struct Features {
  std::vector<Polyline> poles, primary, secondary, telecom, underbuilt, guy, service, crossarms;
};

inline const ClassificationCodes kCodes{14, 15, 16, 17, 18, 19, 20, 21};

// Two poles 20 m apart with crossarms, a primary wire between their tops, a guy wire from one top to the
// ground, ground points, vegetation near a pole, and a second wire of another kind crossing the first.
// Coordinates are UTM zone 15N metres around (500000, 4649776).
struct Scene {
  Features features;
  std::vector<las::LasPoint> points;
};

inline las::LasPoint scene_point(double x, double y, double z, std::uint32_t n) {
  las::LasPoint p;
  p.x = x, p.y = y, p.z = z;
  p.return_number = 1;
  p.number_of_returns = 1;
  p.classification = n % 3 == 0 ? 2 : 1;  // ground and unclassified, to see what stays
  p.intensity = static_cast<std::uint16_t>(n);
  p.gps_time = 1000.0 + n * 0.001;
  p.is_synthetic = n % 11 == 0;
  return p;
}

inline Scene make_scene() {
  constexpr double x0 = 500000, y0 = 4649776, ground = 250;
  Scene s;
  std::uint32_t n = 0;
  auto add = [&](double x, double y, double z) { s.points.push_back(scene_point(x, y, z, n++)); };
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(0, 1);

  for (double x = 0; x < 40; x += 0.5)
    for (double y = 0; y < 20; y += 0.5) add(x0 + x, y0 + y, ground + 0.05 * std::sin(x + y));

  const std::array<std::array<double, 2>, 2> poles{{{10, 10}, {30, 10}}};
  for (const auto& [px, py] : poles) {
    for (double h = 0; h <= 10.0; h += 0.1)
      for (int k = 0; k < 8; ++k) {
        const double a = k * 0.785398163;
        add(x0 + px + 0.12 * std::cos(a), y0 + py + 0.12 * std::sin(a), ground + h);
      }
    for (double d = -1.0; d <= 1.0; d += 0.05) add(x0 + px, y0 + py + d, ground + 9.0 + 0.05 * unit(random));
    s.features.poles.push_back({{x0 + px, y0 + py, ground}, {x0 + px, y0 + py, ground + 10.5}});
    s.features.crossarms.push_back({{x0 + px, y0 + py - 1.0, ground + 9.0}, {x0 + px, y0 + py + 1.0, ground + 9.0}});
  }
  // A pole given with one vertex only, and one far away from every point.
  s.features.poles.push_back({{x0 + 20, y0 + 2, ground}});
  s.features.poles.push_back({{x0 + 500, y0 + 500, ground}, {x0 + 500, y0 + 500, ground + 10}});

  // Primary wire between the crossarm ends, sagging; points scattered up to 0.45 m around it.
  const Polyline wire{{x0 + 10, y0 + 11, ground + 9.0}, {x0 + 20, y0 + 11, ground + 8.0}, {x0 + 30, y0 + 11, ground + 9.0}};
  s.features.primary.push_back(wire);
  for (double t = 0; t <= 20.0; t += 0.1) {
    const double z = t < 10 ? ground + 9.0 - t * 0.1 : ground + 8.0 + (t - 10) * 0.1;
    const double off = (unit(random) - 0.5) * 0.9;
    add(x0 + 10 + t, y0 + 11 + off, z + (unit(random) - 0.5) * 0.2);
  }
  // A telecom wire across the primary one, lower; where they meet, points lie near both.
  s.features.telecom.push_back({{x0 + 20, y0 + 5, ground + 8.1}, {x0 + 20, y0 + 15, ground + 8.1}});
  for (double t = 0; t <= 10.0; t += 0.1) add(x0 + 20 + (unit(random) - 0.5) * 0.5, y0 + 5 + t, ground + 8.1);
  // A guy wire from the first pole's top down to the ground.
  s.features.guy.push_back({{x0 + 10, y0 + 10, ground + 9.5}, {x0 + 4, y0 + 10, ground}});
  for (double t = 0; t <= 1.0; t += 0.01)
    add(x0 + 10 - 6 * t + (unit(random) - 0.5) * 0.3, y0 + 10 + (unit(random) - 0.5) * 0.3, ground + 9.5 * (1 - t));
  s.features.service.push_back({});  // no vertex: no segment
  s.features.underbuilt.push_back({{x0 + 1, y0 + 1, ground + 3}});

  // Vegetation: a bush 1-3 m from the second pole, up to 2.5 m high, partly inside its query box.
  for (int i = 0; i < 400; ++i)
    add(x0 + 30.2 + unit(random) * 1.5, y0 + 9 + unit(random) * 2, ground + 0.3 + unit(random) * 2.2);
  return s;
}

// Writes the scene as a LAS 1.4 format 6 file at scale 0.001.
inline void write_scene_las(const Scene& scene, const fs::path& path) {
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.001, 500000}, {0.001, 4649000}, {0.001, 0}};
  auto writer = las::LasWriter::create(path, header);
  ASSERT_TRUE(writer) << writer.error().message;
  for (const auto& p : scene.points) ASSERT_TRUE(writer->write(p));
  ASSERT_TRUE(writer->close());
}

// Every polyline's vertices moved by `move` (x, y, z in place).
inline std::vector<Polyline> moved(const std::vector<Polyline>& lines, const std::function<void(Vertex&)>& move) {
  std::vector<Polyline> out = lines;
  for (auto& line : out)
    for (auto& v : line) move(v);
  return out;
}

inline crs::Projection utm_projection(std::uint16_t epsg) {
  const crs::EpsgEntry* entry = crs::find_epsg_entry(epsg);
  EXPECT_NE(entry, nullptr);
  return std::move(*crs::Projection::from_proj_string(entry->proj_string));
}

inline crs::Projection wgs84_projection() {
  return std::move(*crs::Projection::from_proj_string("+proj=longlat +datum=WGS84 +no_defs"));
}

// Moves every vertex from one system to the other (degrees for geographic ones); z is multiplied by `z_factor`.
inline Features transformed(const Features& f, const crs::Projection& from, const crs::Projection& to,
                            double z_factor = 1.0) {
  auto transformer = crs::Transformer::create(from, to, crs::AngleUnit::Degrees);
  EXPECT_TRUE(transformer);
  auto move = [&](Vertex& v) {
    crs::Point3 p{v[0], v[1], v[2]};
    EXPECT_TRUE(transformer->transform(p));
    v = {p.x, p.y, p.z * z_factor};
  };
  return {moved(f.poles, move),    moved(f.primary, move), moved(f.secondary, move), moved(f.telecom, move),
          moved(f.underbuilt, move), moved(f.guy, move),   moved(f.service, move),   moved(f.crossarms, move)};
}

// The request for features given in WGS 84 degrees.
inline ClassifyInput request_for(const Features& degrees, const std::string& input, const std::string& output,
                                 const ClassificationCodes& codes = kCodes) {
  ClassifyInput r;
  r.input_path = input;
  r.output_path = output;
  r.poles = degrees.poles;
  r.primary_wires = degrees.primary;
  r.secondary_wires = degrees.secondary;
  r.telecom_wires = degrees.telecom;
  r.underbuilt_wires = degrees.underbuilt;
  r.guy_wires = degrees.guy;
  r.service_wires = degrees.service;
  r.crossarms = degrees.crossarms;
  r.classes = codes;
  return r;
}

// ---- the expected classes, by brute force ----

struct Xyz {
  double x, y, z;
};

inline bool inside_ring(double x, double y, const std::array<Xyz, 4>& c) {
  int crossings = 0;
  for (int i = 0; i < 4; ++i) {
    const Xyz& a = c[i];
    const Xyz& b = c[(i + 3) % 4];
    if ((y < b.y) != (y < a.y) && x < (y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) ++crossings;
  }
  return crossings % 2 == 1;
}

inline std::array<Xyz, 4> rectangle_around(const Xyz& a, const Xyz& b, double w) {
  const double dx = b.x - a.x, dy = b.y - a.y, len = std::sqrt(dx * dx + dy * dy);
  if (len < 1e-12) return {{{a.x - w, a.y - w, 0}, {a.x + w, a.y - w, 0}, {a.x + w, a.y + w, 0}, {a.x - w, a.y + w, 0}}};
  const double ux = dx / len * w, uy = dy / len * w;
  return {{{a.x - uy - ux, a.y + ux - uy, 0}, {b.x - uy + ux, b.y + ux + uy, 0}, {b.x + uy + ux, b.y - ux + uy, 0},
           {a.x + uy - ux, a.y - ux - uy, 0}}};
}

inline double distance_to_segment(const Xyz& a, const Xyz& b, const Xyz& p) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const double l2 = dx * dx + dy * dy + dz * dz;
  double t = l2 < 1e-24 ? 0 : std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy + (p.z - a.z) * dz) / l2, 0.0, 1.0);
  const double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy), ez = p.z - (a.z + t * dz);
  return std::sqrt(ex * ex + ey * ey + ez * ez);
}

using RawKey = std::array<std::int64_t, 3>;

inline RawKey raw_key(const las::LasPoint& p, const las::Transforms& t) {
  return {std::llround((p.x - t.x.offset) / t.x.scale), std::llround((p.y - t.y.offset) / t.y.scale),
          std::llround((p.z - t.z.offset) / t.z.scale)};
}

// DBSCAN as the sequential walk does it: for each point not yet visited, in index order, its neighbourhood
// (eps inclusive, the point itself counted); with at least 3 neighbours a new cluster whose queue grows by the
// neighbourhoods of its core points not yet visited, each index queued once; a point keeps the first cluster
// number it gets. Neighbourhoods are ascending index lists, found by a scan of every point, or on a large
// cloud of finite points by a scan of the points within a little more than eps along the axis of the
// cloud's largest extent.
inline std::vector<int> plain_dbscan(const std::vector<Xyz>& pts, double eps) {
  const double eps2 = eps * eps;
  const std::size_t n = pts.size();
  auto d2 = [&](std::size_t i, std::size_t k) {
    const double dx = pts[k].x - pts[i].x, dy = pts[k].y - pts[i].y, dz = pts[k].z - pts[i].z;
    return dx * dx + dy * dy + dz * dz;
  };
  const bool finite = std::all_of(pts.begin(), pts.end(), [](const Xyz& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
  });
  const bool window = n > 4096 && finite && eps2 >= 1e-6 && eps2 < 1e6;
  std::vector<double> along(n);
  if (window) {
    double lo[3] = {pts[0].x, pts[0].y, pts[0].z}, hi[3] = {pts[0].x, pts[0].y, pts[0].z};
    for (const Xyz& p : pts) {
      const double v[3] = {p.x, p.y, p.z};
      for (int a = 0; a < 3; ++a) lo[a] = std::min(lo[a], v[a]), hi[a] = std::max(hi[a], v[a]);
    }
    int axis = 0;
    for (int a = 1; a < 3; ++a)
      if (hi[a] - lo[a] > hi[axis] - lo[axis]) axis = a;
    for (std::size_t i = 0; i < n; ++i) along[i] = axis == 0 ? pts[i].x : axis == 1 ? pts[i].y : pts[i].z;
  }
  std::vector<std::size_t> sorted(n);
  for (std::size_t i = 0; i < n; ++i) sorted[i] = i;
  if (window) std::sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) { return along[a] < along[b]; });
  auto near = [&](std::size_t i) {
    std::vector<std::size_t> out;
    if (!window) {
      for (std::size_t k = 0; k < n; ++k)
        if (d2(i, k) <= eps2) out.push_back(k);
      return out;
    }
    const double reach = std::sqrt(eps2) * 1.01;
    auto from = std::lower_bound(sorted.begin(), sorted.end(), along[i] - reach,
                                 [&](std::size_t k, double v) { return along[k] < v; });
    for (auto at = from; at != sorted.end() && along[*at] <= along[i] + reach; ++at)
      if (d2(i, *at) <= eps2) out.push_back(*at);
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<int> label(n, -1);
  std::vector<bool> seen(n, false), queued(n, false);
  int c = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    seen[i] = true;
    auto first = near(i);
    if (first.size() < 3) continue;
    label[i] = c;
    std::vector<std::size_t> queue = first;
    for (std::size_t k : queue) queued[k] = true;
    for (std::size_t at = 0; at < queue.size(); ++at) {
      const std::size_t q = queue[at];
      if (!seen[q]) {
        seen[q] = true;
        auto more = near(q);
        if (more.size() >= 3)
          for (std::size_t k : more)
            if (!queued[k]) queued[k] = true, queue.push_back(k);
      }
      if (label[q] == -1) label[q] = c;
    }
    for (std::size_t k : queue) queued[k] = false;
    ++c;
  }
  return label;
}

// The class code each point of `points` (in the order a whole-file query yields them) should leave with.
// `f` holds the features in file coordinates; distances are in metres times `u`. `pole_lines`, if given,
// receives the "[poles]" line of each pole with two or more vertices.
inline std::vector<std::uint8_t> expected_classes(const std::vector<las::LasPoint>& points, const las::Transforms& t,
                                                  const Features& f, const ClassificationCodes& codes, double u,
                                                  std::vector<std::string>* pole_lines = nullptr) {
  std::set<RawKey> pole_keys;
  for (const Polyline& pole : f.poles) {
    if (pole.size() < 2) continue;
    const Xyz a{pole[0][0], pole[0][1], pole[0][2]}, b{pole[1][0], pole[1][1], pole[1][2]};
    const double margin = 0.5 * u;
    const las::LasPoint lo = [&] {
      las::LasPoint p;
      p.x = std::min(a.x, b.x) - margin, p.y = std::min(a.y, b.y) - margin, p.z = std::min(a.z, b.z) - margin;
      return p;
    }();
    const las::LasPoint hi = [&] {
      las::LasPoint p;
      p.x = std::max(a.x, b.x) + margin, p.y = std::max(a.y, b.y) + margin, p.z = std::max(a.z, b.z) + margin;
      return p;
    }();
    const RawKey rlo = raw_key(lo, t), rhi = raw_key(hi, t);
    const auto wide = rectangle_around(a, b, margin), narrow = rectangle_around(a, b, 0.2 * u);
    std::vector<Xyz> corridor;
    std::size_t in_boxes = 0;
    for (const auto& p : points) {
      const RawKey k = raw_key(p, t);
      bool in_box = true;
      for (int i = 0; i < 3; ++i) in_box = in_box && k[i] >= rlo[i] && k[i] <= rhi[i];
      in_boxes += in_box;
      if (in_box && inside_ring(p.x, p.y, wide)) corridor.push_back({p.x, p.y, p.z});
    }
    if (pole_lines)
      pole_lines->push_back(
          fmt::format("[poles] Pole bbox query returned {} points, {} inside polygon", in_boxes, corridor.size()));
    if (corridor.empty()) continue;
    std::vector<bool> seed(corridor.size());
    double zmin = corridor[0].z;
    for (std::size_t i = 0; i < corridor.size(); ++i) {
      seed[i] = inside_ring(corridor[i].x, corridor[i].y, narrow) && distance_to_segment(a, b, corridor[i]) < 0.2 * u;
      zmin = std::min(zmin, corridor[i].z);
    }
    std::vector<Xyz> upper;
    std::vector<std::size_t> upper_at;
    for (std::size_t i = 0; i < corridor.size(); ++i)
      if (corridor[i].z >= zmin + 1.0 * u) upper.push_back(corridor[i]), upper_at.push_back(i);
    if (upper.empty()) continue;
    const auto label = plain_dbscan(upper, 0.2 * u);
    std::set<int> seeded;
    for (std::size_t i = 0; i < upper.size(); ++i)
      if (label[i] >= 0 && seed[upper_at[i]]) seeded.insert(label[i]);
    for (std::size_t i = 0; i < upper.size(); ++i)
      if (seeded.contains(label[i])) seed[upper_at[i]] = true;
    for (std::size_t i = 0; i < corridor.size(); ++i) {
      if (!seed[i]) continue;
      las::LasPoint p;
      p.x = corridor[i].x, p.y = corridor[i].y, p.z = corridor[i].z;
      pole_keys.insert(raw_key(p, t));
    }
  }

  struct Segment {
    Xyz a, b;
    double w;
    std::uint8_t code;
  };
  std::vector<Segment> segments;
  auto add = [&](const std::vector<Polyline>& lines, std::uint8_t code, double w) {
    for (const auto& line : lines)
      for (std::size_t i = 1; i < line.size(); ++i)
        segments.push_back({{line[i - 1][0], line[i - 1][1], line[i - 1][2]}, {line[i][0], line[i][1], line[i][2]}, w, code});
  };
  add(f.crossarms, codes.crossarms, 0.3 * u);
  add(f.primary, codes.primary_wires, 0.3 * u);
  add(f.secondary, codes.secondary_wires, 0.3 * u);
  add(f.telecom, codes.telecom_wires, 0.3 * u);
  add(f.underbuilt, codes.underbuilt_wires, 0.3 * u);
  add(f.guy, codes.guy_wires, 0.2 * u);
  add(f.service, codes.service_wires, 0.3 * u);

  auto settable = [](std::uint8_t code) { return code == 12 ? std::uint8_t{0} : code; };
  std::vector<std::uint8_t> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    std::uint8_t c = p.classification;
    if (pole_keys.contains(raw_key(p, t))) c = settable(codes.poles);
    for (const Segment& s : segments) {
      if (inside_ring(p.x, p.y, rectangle_around(s.a, s.b, s.w)) && distance_to_segment(s.a, s.b, {p.x, p.y, p.z}) < s.w) {
        c = settable(s.code);
        break;
      }
    }
    out.push_back(c);
  }
  return out;
}

// Every point of a COPC file, in the order a whole-file query yields them.
inline std::vector<las::LasPoint> read_all(const fs::path& path, las::LasHeader* header = nullptr) {
  auto reader = copc::CopcReader::open(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().message);
  if (!reader) return {};
  if (header) *header = reader->header();
  auto query = reader->points(copc::LodSelection::all(), copc::BoundsSelection::all());
  EXPECT_TRUE(query);
  std::vector<las::LasPoint> out;
  while (auto item = query->next()) {
    EXPECT_TRUE(*item);
    if (!*item) break;
    out.push_back(**item);
  }
  return out;
}

// Raw records of `points`, sorted: a multiset to compare files by.
inline std::vector<std::vector<std::uint8_t>> record_multiset(const std::vector<las::LasPoint>& points,
                                                              const las::LasHeader& header) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& p : points) {
    std::vector<std::uint8_t> record(header.point_format.len());
    EXPECT_TRUE(las::encode_point(p, header.point_format, header.transforms, record));
    out.push_back(std::move(record));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zavo::classify::testing
