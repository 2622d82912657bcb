// Costs of the CRS layer: EPSG table lookups (first and cached), single-point and batch transforms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <numbers>
#include <vector>

#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"

namespace {

using zavo::crs::Point3;
using zavo::crs::Projection;

constexpr double kDegToRad = std::numbers::pi / 180.0;

// Every code once: the first lookup of each reads PROJ's database. Reports how many codes the table holds.
void BM_TableFirstLookupAllCodes(benchmark::State& state) {
  // Registered with one iteration, since each code's first lookup happens only once per process;
  // held counts codes the table has, proj_accepted those whose PROJ string parses.
  for (auto _ : state) {
    std::size_t held = 0, accepted = 0;
    // A 32-bit counter lets the loop end after 0xFFFF; a 16-bit one would wrap to 0 and never
    // exceed it.
    for (std::uint32_t code = 1; code <= 0xFFFF; ++code) {
      const auto* entry = zavo::crs::find_epsg_entry(static_cast<std::uint16_t>(code));
      if (entry == nullptr) continue;
      ++held;
      if (Projection::from_proj_string(entry->proj_string)) ++accepted;
    }
    state.counters["held"] = static_cast<double>(held);
    state.counters["proj_accepted"] = static_cast<double>(accepted);
  }
}
BENCHMARK(BM_TableFirstLookupAllCodes)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TableCachedLookup(benchmark::State& state) {
  // The warm-up call keeps the first-lookup cost out of the timed loop.
  zavo::crs::find_epsg_entry(26915);
  for (auto _ : state) benchmark::DoNotOptimize(zavo::crs::find_epsg_entry(26915));
}
BENCHMARK(BM_TableCachedLookup);

// A 1000-wide lon/lat grid in radians from -95° and 40°, e.g. i = 1001 gives lon -94.996° and lat
// 40.005°; 100000 points fill 100 rows.
std::vector<Point3> sample_points(std::size_t n) {
  std::vector<Point3> points(n);
  for (std::size_t i = 0; i < n; ++i) {
    points[i] = {(-95.0 + 4.0 * static_cast<double>(i % 1000) / 1000.0) * kDegToRad,
                 (40.0 + 5.0 * static_cast<double>(i / 1000 % 1000) / 1000.0) * kDegToRad, 100.0};
  }
  return points;
}

void BM_TransformPerPoint(benchmark::State& state) {
  auto from = Projection::from_proj_string(zavo::crs::find_epsg_entry(4326)->proj_string);
  auto to = Projection::from_proj_string(zavo::crs::find_epsg_entry(26915)->proj_string);
  auto points = sample_points(100000);
  for (auto _ : state) {
    // p is a copy, so points stay the same across iterations.
    for (Point3 p : points) {
      auto r = zavo::crs::transform(*from, *to, p);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(p);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * points.size()));
}
BENCHMARK(BM_TransformPerPoint)->Unit(benchmark::kMillisecond);

void BM_TransformBatch(benchmark::State& state) {
  auto from = Projection::from_proj_string(zavo::crs::find_epsg_entry(4326)->proj_string);
  auto to = Projection::from_proj_string(zavo::crs::find_epsg_entry(26915)->proj_string);
  auto transformer = zavo::crs::Transformer::create(*from, *to);
  const auto source = sample_points(100000);
  std::vector<Point3> points;
  std::vector<std::uint8_t> ok(source.size());
  for (auto _ : state) {
    // Restores the inputs each iteration because transform_many works on points in place; the copy
    // is timed too.
    points = source;
    benchmark::DoNotOptimize(transformer->transform_many(points, ok));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_TransformBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
