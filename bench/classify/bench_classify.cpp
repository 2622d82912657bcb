// Whole-classification benchmark: a generated power-line corridor (ground, poles with crossarms, three
// primary wires, a telecom wire, guy wires, vegetation) written as LAS, converted to COPC by the conversion
// (the conversion's figures for a file of the same size), then classified against its modelled features.
// Each job runs in a child process so that its peak memory is its own.
//
//   bench_classify [--points N]... [--dir DIR] [--keep]
//   (default: 10000000 points in the system temp folder; --keep leaves the generated files)
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/allocator.hpp"
#include "../support/child_process.hpp"
#include "classify/commands.hpp"
#include "convert/commands.hpp"
#include "crs/crs_records.hpp"
#include "crs/epsg_table.hpp"
#include "crs/projection.hpp"
#include "las/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace las = zavo::las;
namespace classify = zavo::classify;
using zavo::bench::Clock;
using zavo::bench::seconds_since;

constexpr double kX0 = 500000, kY0 = 4640000, kGround = 200;
constexpr double kLength = 2000, kWidth = 100, kPoleSpacing = 50, kPoleHeight = 12;

// The corridor's features in UTM zone 15N metres.
struct Corridor {
  std::vector<classify::Polyline> poles, primary, telecom, guy, crossarms;
};

Corridor make_corridor() {
  Corridor c;
  const double y = kY0 + kWidth / 2;
  for (double x = kX0; x <= kX0 + kLength; x += kPoleSpacing) {
    c.poles.push_back({{x, y, kGround}, {x, y, kGround + kPoleHeight}});
    c.crossarms.push_back({{x, y - 1.5, kGround + kPoleHeight - 1}, {x, y + 1.5, kGround + kPoleHeight - 1}});
    if (static_cast<int>((x - kX0) / kPoleSpacing) % 5 == 0)
      c.guy.push_back({{x, y, kGround + kPoleHeight - 0.5}, {x, y + 6, kGround}});
  }
  for (double offset : {-1.4, 0.0, 1.4}) {
    classify::Polyline wire;
    for (double x = kX0; x <= kX0 + kLength; x += kPoleSpacing) {
      wire.push_back({x, y + offset, kGround + kPoleHeight - 0.9});
      if (x + kPoleSpacing <= kX0 + kLength) wire.push_back({x + kPoleSpacing / 2, y + offset, kGround + kPoleHeight - 2.5});
    }
    c.primary.push_back(std::move(wire));
  }
  classify::Polyline telecom;
  for (double x = kX0; x <= kX0 + kLength; x += kPoleSpacing) telecom.push_back({x, y - 0.3, kGround + 7});
  c.telecom.push_back(std::move(telecom));
  return c;
}

// Points along a polyline, scattered about it by up to `spread`.
template <class Add>
void sample_line(const classify::Polyline& line, double step, double spread, std::mt19937_64& rng, Add add) {
  std::uniform_real_distribution<double> u(-spread, spread);
  for (std::size_t i = 1; i < line.size(); ++i) {
    const auto& a = line[i - 1];
    const auto& b = line[i];
    const double length = std::hypot(b[0] - a[0], b[1] - a[1], b[2] - a[2]);
    for (double t = 0; t < length; t += step) {
      const double f = t / length;
      add(a[0] + f * (b[0] - a[0]) + u(rng), a[1] + f * (b[1] - a[1]) + u(rng), a[2] + f * (b[2] - a[2]) + u(rng));
    }
  }
}

bool generate(const fs::path& path, std::uint64_t count, const Corridor& corridor) {
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.001, kX0}, {0.001, kY0}, {0.001, 0}};
  header.vlrs.push_back(zavo::crs::wkt_vlr(zavo::crs::lookup_epsg_definition(32615)->wkt));
  auto writer = las::LasWriter::create(path, header);
  if (!writer) return false;
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uint64_t written = 0;
  bool ok = true;
  auto add = [&](double x, double y, double z) {
    if (written >= count) return;
    las::LasPoint p;
    p.x = x, p.y = y, p.z = z;
    p.intensity = static_cast<std::uint16_t>(rng());
    p.return_number = 1;
    p.number_of_returns = 1;
    p.classification = 1;
    p.gps_time = 1.0e8 + static_cast<double>(written) * 1e-5;
    ok = ok && writer->write(p).has_value();
    ++written;
  };
  // Structures first (about 5% of the points), then vegetation and ground fill the rest.
  for (const auto& pole : corridor.poles) {
    for (double h = 0; h < kPoleHeight; h += 0.02)
      for (int k = 0; k < 6; ++k) add(pole[0][0] + 0.15 * std::cos(k), pole[0][1] + 0.15 * std::sin(k), kGround + h);
  }
  for (const auto& arm : corridor.crossarms) sample_line(arm, 0.005, 0.05, rng, add);
  for (const auto& wire : corridor.primary) sample_line(wire, 0.01, 0.08, rng, add);
  for (const auto& wire : corridor.telecom) sample_line(wire, 0.02, 0.08, rng, add);
  for (const auto& wire : corridor.guy) sample_line(wire, 0.01, 0.05, rng, add);
  const std::uint64_t vegetation = written + (count - std::min(count, written)) / 10;
  while (written < vegetation) {
    const double x = kX0 + u(rng) * kLength, y = kY0 + (u(rng) < 0.5 ? u(rng) * 40 : 60 + u(rng) * 40);
    add(x, y, kGround + u(rng) * 8);
  }
  // Ground in scan lines across the corridor, as a survey would record it.
  const double density = static_cast<double>(count - std::min(count, written)) / (kLength * kWidth);
  const double step = 1.0 / std::sqrt(density);
  for (double x = kX0; written < count; x += step) {
    for (double y = kY0; y < kY0 + kWidth && written < count; y += step)
      add(x + u(rng) * step, y, kGround + 0.5 * std::sin(x * 0.01) + 0.05 * u(rng));
    if (x > kX0 + kLength) x = kX0 + u(rng) * step;
  }
  return ok && writer->close().has_value();
}

std::vector<classify::Polyline> to_degrees(const std::vector<classify::Polyline>& lines) {
  auto utm = zavo::crs::Projection::from_proj_string(zavo::crs::find_epsg_entry(32615)->proj_string);
  auto wgs84 = zavo::crs::Projection::from_proj_string("+proj=longlat +datum=WGS84 +no_defs");
  auto t = zavo::crs::Transformer::create(*utm, *wgs84, zavo::crs::AngleUnit::Degrees);
  std::vector<classify::Polyline> out = lines;
  for (auto& line : out)
    for (auto& v : line) {
      zavo::crs::Point3 p{v[0], v[1], v[2]};
      (void)t->transform(p);
      v = {p.x, p.y, p.z};
    }
  return out;
}

// The request as the page would send it, for running the same job with zavo-classify.
void write_request(const fs::path& path, const classify::ClassifyInput& r) {
  auto lines = [](const std::vector<classify::Polyline>& list) {
    zavo::json::Value out = zavo::json::Value::array();
    for (const auto& line : list) {
      zavo::json::Value vertices = zavo::json::Value::array();
      for (const auto& v : line) vertices.push_back({v[0], v[1], v[2]});
      out.push_back(std::move(vertices));
    }
    return out;
  };
  const auto& c = r.classes;
  zavo::json::Value request = {
      {"inputPath", r.input_path},
      {"outputPath", r.output_path},
      {"poles", lines(r.poles)},
      {"primaryWires", lines(r.primary_wires)},
      {"secondaryWires", lines(r.secondary_wires)},
      {"telecomWires", lines(r.telecom_wires)},
      {"underbuiltWires", lines(r.underbuilt_wires)},
      {"guyWires", lines(r.guy_wires)},
      {"serviceWires", lines(r.service_wires)},
      {"crossarms", lines(r.crossarms)},
      {"classes",
       {c.poles, c.primary_wires, c.secondary_wires, c.telecom_wires, c.underbuilt_wires, c.guy_wires, c.service_wires,
        c.crossarms}}};
  std::ofstream(path) << request.dump();
}

void report(const char* what, std::uint64_t points, const zavo::bench::Measure& m) {
  if (!m.ok) {
    fmt::print("{:<9} FAILED: {}\n", what, m.message);
    return;
  }
  fmt::print("{:<9} {:>10} points  {:>7.2f} s wall  {:>7.2f} s cpu  {:>6.2f} Mpoints/s  peak {:>7.1f} MiB\n", what,
             points, m.seconds, m.cpu_seconds, static_cast<double>(points) / m.seconds / 1e6,
             static_cast<double>(m.peak_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  zavo::base::limit_heap_arenas();
  std::vector<std::uint64_t> sizes;
  fs::path dir = fs::temp_directory_path();
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) {
      sizes.push_back(std::stoull(argv[++i]));
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    }
  }
  if (sizes.empty()) sizes = {10'000'000};
  dir /= fmt::format("zavo-bench-classify-{}", getpid());
  fs::create_directories(dir);

  const Corridor corridor = make_corridor();
  classify::ClassifyInput request;
  request.poles = to_degrees(corridor.poles);
  request.primary_wires = to_degrees(corridor.primary);
  request.telecom_wires = to_degrees(corridor.telecom);
  request.guy_wires = to_degrees(corridor.guy);
  request.crossarms = to_degrees(corridor.crossarms);
  request.classes = {15, 14, 14, 14, 14, 14, 14, 13};

  for (std::uint64_t count : sizes) {
    const fs::path las_path = dir / fmt::format("corridor_{}.las", count);
    const fs::path copc_path = dir / fmt::format("corridor_{}.copc.laz", count);
    const fs::path classified = dir / fmt::format("classified_{}.copc.laz", count);
    const auto start = Clock::now();
    if (!generate(las_path, count, corridor)) {
      fmt::print(stderr, "cannot generate {}\n", las_path.string());
      return 1;
    }
    fmt::print("generated {} ({:.1f} MiB) in {:.2f} s; {} poles, {} segments\n", las_path.filename().string(),
               static_cast<double>(fs::file_size(las_path)) / 1048576.0, seconds_since(start), corridor.poles.size(),
               corridor.primary.size() * 80 + corridor.telecom.size() * 40 + corridor.guy.size() + corridor.crossarms.size());

    auto conversion = zavo::bench::in_child([&]() -> std::string {
      zavo::events::AppHandle app(std::make_shared<zavo::bench::NullSink>());
      auto answer = zavo::convert::convert_file(app, las_path.string(), copc_path.string(), std::nullopt);
      return answer ? std::string("ok") : answer.error();
    });
    report("convert", count, conversion);
    if (!conversion.ok) return 1;

    request.input_path = copc_path.string();
    request.output_path = classified.string();
    if (keep) write_request(dir / fmt::format("request_{}.json", count), request);
    auto classification = zavo::bench::in_child([&]() -> std::string {
      zavo::events::AppHandle app(std::make_shared<zavo::bench::NullSink>());
      auto answer = classify::classify_from_model(app, request);
      return answer ? std::string("ok") : answer.error();
    });
    report("classify", count, classification);
    if (classification.ok) {
      fmt::print("          classify / convert: {:.2f} wall, {:.2f} cpu, {:.2f} peak memory\n",
                 classification.seconds / conversion.seconds, classification.cpu_seconds / conversion.cpu_seconds,
                 static_cast<double>(classification.peak_kib) / static_cast<double>(conversion.peak_kib));
    }
    if (!keep) {
      fs::remove(las_path);
      fs::remove(copc_path);
      fs::remove(classified);
    }
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
