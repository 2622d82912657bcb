/*
 * Builds LAS 1.4 headers, points that match a header's point format, and point sources over a
 * vector for the COPC writer tests. make_point reads the header's format flags, so each point
 * carries only the optional fields that format declares. random_points repeats the same points for
 * a given seed.
 */
#pragma once
// Small headers and point sets for the COPC tests.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "copc/writer.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace zavo::copc::testing {

inline const std::string kWkt =
    "PROJCS[\"WGS 84 / UTM zone 15N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS "
    "84\",6378137,298.257223563]],"
    "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "UNIT[\"metre\",1],AUTHORITY[\"EPSG\",\"32615\"]]";

inline las::Vlr wkt_vlr(const std::string& text = kWkt) {
  // The WKT bytes are copied without a trailing zero byte.
  return las::Vlr{"LASF_Projection", 2112, "", {text.begin(), text.end()}};
}

// A LAS 1.4 header of `format` over the box (0,0,0)-(extent) with scale 0.01 and a WKT record.
inline las::LasHeader make_header(std::uint8_t format = 6, Vector max = {100, 100, 100},
                                  std::uint16_t extra = 0) {
  las::LasHeader h;
  h.version = {1, 4};
  // The result is dereferenced unchecked, so `format` must be a number that from_number accepts.
  h.point_format = *las::PointFormat::from_number(format);
  h.point_format.extra_bytes = extra;
  h.transforms = {{0.01, 0}, {0.01, 0}, {0.01, 0}};
  h.bounds = {{0, 0, 0}, max};
  h.vlrs.push_back(wkt_vlr());
  return h;
}

inline las::LasPoint make_point(const las::LasHeader& h, double x, double y, double z, double t = 0) {
  las::LasPoint p;
  p.x = x, p.y = y, p.z = z;
  p.return_number = 1;
  p.number_of_returns = 1;
  if (h.point_format.has_gps_time) p.gps_time = t;
  if (h.point_format.has_color) p.color = las::Color{1, 2, 3};
  if (h.point_format.has_nir) p.nir = 4;
  // Each extra byte is set to 7, and their count comes from the header's format.
  p.extra_bytes.assign(h.point_format.extra_bytes, 7);
  return p;
}

inline PointSource source_of(std::vector<las::LasPoint> points) {
  // The points and the cursor sit behind shared pointers, so copies of the callable share one
  // position. Each call returns a copy of the next point, then nullopt forever after the end.
  auto shared = std::make_shared<std::vector<las::LasPoint>>(std::move(points));
  auto index = std::make_shared<std::size_t>(0);
  return [shared, index]() -> std::optional<las::LasPoint> {
    if (*index >= shared->size()) return std::nullopt;
    return (*shared)[(*index)++];
  };
}

// Deterministic pseudo-random points on a grid of 0.01 inside (0,0,0)-(extent).
inline std::vector<las::LasPoint> random_points(const las::LasHeader& h, std::size_t n, double extent = 100,
                                                std::uint64_t seed = 1) {
  std::vector<las::LasPoint> out;
  out.reserve(n);
  std::uint64_t s = seed;
  auto next = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Takes the generator's upper bits modulo extent×100 steps. With extent 100 that gives 10,000
    // steps, so values run from 0.00 to 99.99.
    return static_cast<double>((s >> 33) % static_cast<std::uint64_t>(extent * 100)) / 100.0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    auto p = make_point(h, next(), next(), next(), static_cast<double>(i));
    // The point's index serves as both its GPS time and its intensity; the intensity wraps at
    // 65,536.
    p.intensity = static_cast<std::uint16_t>(i);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace zavo::copc::testing
