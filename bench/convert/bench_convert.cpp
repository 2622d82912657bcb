// Whole-conversion benchmark: clouds converted to COPC through convert_file, each run in a child process so
// that its peak memory and CPU time are its own.
//
// Clouds:
//   survey-las, survey-laz  a real airborne survey (format 6) tiled side by side to the point count, each
//                           tile shifted in x/y and in GPS time, so that times increase tile by tile
//   uniform-las             uniform random points in a 1 km cube (format 6), GPS time in file order
//   wide-las                hostile: records of --record-length bytes (default 29,839), nearly all random
//                           extra bytes, in point format --format (default 3, LAS 1.2; 6-8 write LAS 1.4),
//                           and header bounds that miss the points, so that the conversion fixes them
//                           through its temporary LAZ file; only run when named
//
//   bench_convert [--points N]... [--cloud NAME]... [--runs R] [--dir DIR] [--keep] [--testdata DIR]
//                 [--record-length L] [--format F]
//   (default: 1,000,000 and 10,000,000 points, every cloud but wide-las, 1 run, inputs in the system temp
//   folder). The small hostile file: bench_convert --cloud wide-las --points 12 --runs 5
//
// With --keep the generated inputs stay in DIR and are reused by later runs (they are large: 30 bytes a
// point as LAS). Each conversion prints one line: wall and CPU time, peak memory, output size, and the
// times of its stages taken from the job's progress events: open (until the COPC stage starts), stream
// (points read, shuffled and placed), close (last nodes compressed, file finished), verify. Each input
// also gets one line of standalone floors: decoding the input alone, and decoding plus shuffling.
// With R > 1 runs the medians are printed.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "base/allocator.hpp"
#include "../support/child_process.hpp"
#include "convert/commands.hpp"
#include "convert/detail/read_ahead.hpp"
#include "convert/shuffled_records.hpp"
#include "copc/writer.hpp"
#include "crs/crs_records.hpp"
#include "las/reader.hpp"
#include "las/record_transcoder.hpp"
#include "las/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace las = zavo::las;
using zavo::bench::Clock;
using zavo::bench::in_child;
using zavo::bench::Measure;
using zavo::bench::NullSink;
using zavo::bench::seconds_since;

// --- inputs ---

// The survey tiled to `count` points: copies side by side on a grid of about square extent, each copy
// later in GPS time than the one before.
bool generate_survey(const fs::path& survey, const fs::path& path, std::uint64_t count) {
  auto reader = las::LasReader::open(survey);
  if (!reader) {
    fmt::print(stderr, "cannot open {}: {}\n", survey.string(), reader.error().message);
    return false;
  }
  std::vector<las::LasPoint> tile;
  while (auto item = reader->next())
    if (*item) tile.push_back(std::move(**item));
  if (tile.empty()) return false;
  double min_t = *tile.front().gps_time, max_t = min_t;
  for (const auto& p : tile) min_t = std::min(min_t, *p.gps_time), max_t = std::max(max_t, *p.gps_time);
  const auto& b = reader->header().bounds;
  const double width = std::ceil(b.max.x - b.min.x), height = std::ceil(b.max.y - b.min.y);
  const double period = std::ceil(max_t - min_t) + 1;
  const std::uint64_t tiles = (count + tile.size() - 1) / tile.size();
  const auto columns = static_cast<std::uint64_t>(
      std::max(1.0, std::ceil(std::sqrt(static_cast<double>(tiles) * height / width))));

  las::LasHeader header = reader->header();
  auto writer = las::LasWriter::create(path, header);
  if (!writer) {
    fmt::print(stderr, "cannot create {}: {}\n", path.string(), writer.error().message);
    return false;
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t t = i / tile.size();
    las::LasPoint p = tile[i % tile.size()];
    p.x += static_cast<double>(t % columns) * width;
    p.y += static_cast<double>(t / columns) * height;
    p.gps_time = *p.gps_time + static_cast<double>(t) * period;
    if (auto w = writer->write(p); !w) {
      fmt::print(stderr, "write failed: {}\n", w.error().message);
      return false;
    }
  }
  return writer->close().has_value();
}

// Uniform random points in a 1 km cube, GPS time increasing in file order.
bool generate_uniform(const fs::path& path, std::uint64_t count) {
  las::LasHeader header;
  header.version = las::Version{1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.001, 500000}, {0.001, 4640000}, {0.001, 0}};
  header.vlrs.push_back(zavo::crs::wkt_vlr(zavo::crs::lookup_epsg_definition(32615)->wkt));
  auto writer = las::LasWriter::create(path, header);
  if (!writer) {
    fmt::print(stderr, "cannot create {}: {}\n", path.string(), writer.error().message);
    return false;
  }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1000.0);
  las::LasPoint p;
  for (std::uint64_t i = 0; i < count; ++i) {
    p.x = 500000.0 + u(rng);
    p.y = 4640000.0 + u(rng);
    p.z = u(rng);
    p.intensity = static_cast<std::uint16_t>(rng());
    p.number_of_returns = 1 + rng() % 3;
    p.return_number = 1 + rng() % p.number_of_returns;
    p.classification = static_cast<std::uint8_t>(1 + rng() % 6);
    p.gps_time = 1.0e8 + static_cast<double>(i) * 1e-5;
    if (auto w = writer->write(p); !w) {
      fmt::print(stderr, "write failed: {}\n", w.error().message);
      return false;
    }
  }
  return writer->close().has_value();
}

// Points in a 1 km cube with `record_length`-byte records in point format `format`, the bytes past the
// format's own random; the header's bounds are a 1 m box in a corner of the cube.
bool generate_wide(const fs::path& path, std::uint64_t count, std::uint8_t format, std::uint16_t record_length) {
  auto point_format = las::PointFormat::from_number(format);
  if (!point_format || record_length < point_format->base_len()) {
    fmt::print(stderr, "point format {} cannot have {}-byte records\n", format, record_length);
    return false;
  }
  point_format->extra_bytes = static_cast<std::uint16_t>(record_length - point_format->base_len());
  las::LasHeader header;
  header.version = las::Version{1, static_cast<std::uint8_t>(format >= 6 ? 4 : 2)};
  header.point_format = *point_format;
  header.transforms = {{0.001, 500000}, {0.001, 4640000}, {0.001, 0}};
  header.vlrs.push_back(zavo::crs::wkt_vlr(zavo::crs::lookup_epsg_definition(32615)->wkt));
  {
    auto writer = las::LasWriter::create(path, header);
    if (!writer) {
      fmt::print(stderr, "cannot create {}: {}\n", path.string(), writer.error().message);
      return false;
    }
    std::mt19937_64 rng(29839);
    std::uniform_real_distribution<double> u(0.0, 1000.0);
    las::LasPoint p;
    p.extra_bytes.resize(point_format->extra_bytes);
    if (point_format->has_gps_time) p.gps_time = 0;
    if (point_format->has_color) p.color = las::Color{};
    if (point_format->has_nir) p.nir = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      p.x = 500000.0 + u(rng);
      p.y = 4640000.0 + u(rng);
      p.z = u(rng);
      p.intensity = static_cast<std::uint16_t>(rng());
      p.return_number = p.number_of_returns = 1;
      if (p.gps_time) p.gps_time = 1.0e8 + static_cast<double>(i) * 1e-5;
      for (auto& b : p.extra_bytes) b = static_cast<std::uint8_t>(rng());
      if (auto w = writer->write(p); !w) {
        fmt::print(stderr, "write failed: {}\n", w.error().message);
        return false;
      }
    }
    if (!writer->close()) return false;
  }
  // The header's bounds: max x, min x, max y, min y, max z, min z from byte 179.
  auto file = std::fopen(path.c_str(), "r+b");
  if (!file) return false;
  const double bounds[6] = {500001, 500000, 4640001, 4640000, 1, 0};
  const bool patched = std::fseek(file, 179, SEEK_SET) == 0 && std::fwrite(bounds, sizeof bounds, 1, file) == 1;
  return std::fclose(file) == 0 && patched;
}

// --- measuring ---

// Notes when the COPC stage's milestones pass: its first event (15 %), its last stream event, and the
// verification events (96, 98).
class StageClock : public zavo::events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const zavo::events::Payload& payload) override {
    std::lock_guard lock(mutex_);
    const double t = seconds_since(start_);
    const int percent = payload.value("percent", 0);
    const std::string message = payload.value("message", "");
    if (percent == 15 && stage_start_ < 0) stage_start_ = t;
    if (percent >= 15 && percent <= 95 && message == "Writing COPC...") stream_end_ = t;
    if (percent == 96 && message.starts_with("verify:")) closed_ = t;
    if (percent == 98) verified_ = t;
    return {};
  }
  // open, stream, close and verify times, in seconds.
  std::string summary() {
    std::lock_guard lock(mutex_);
    return fmt::format("{:.3f} {:.3f} {:.3f} {:.3f}", stage_start_, stream_end_ - stage_start_,
                       closed_ - stream_end_, verified_ - closed_);
  }

 private:
  std::mutex mutex_;
  Clock::time_point start_ = Clock::now();
  double stage_start_ = -1, stream_end_ = 0, closed_ = 0, verified_ = 0;
};

struct Conversion {
  Measure m;
  double open = 0, stream = 0, close = 0, verify = 0;
  std::uintmax_t output_bytes = 0;
};

Conversion convert_once(const fs::path& input, const fs::path& output) {
  Conversion c;
  c.m = in_child([&]() -> std::string {
    auto clock = std::make_shared<StageClock>();
    zavo::events::AppHandle app(clock);
    auto answer = zavo::convert::convert_file(app, input.string(), output.string(), std::nullopt);
    return answer ? "ok " + clock->summary() : answer.error();
  });
  if (c.m.ok) {
    std::sscanf(c.m.message.c_str() + 3, "%lf %lf %lf %lf", &c.open, &c.stream, &c.close, &c.verify);
    c.output_bytes = fs::file_size(output);
  }
  fs::remove(output);
  return c;
}

// Decoding the input alone (as the conversion reads it, records rewritten in the output format), then
// decoding and shuffling.
std::string floors(const fs::path& input, std::uint64_t count) {
  using zavo::convert::detail::RecordsAhead;
  auto open = [&]() -> std::expected<std::unique_ptr<RecordsAhead>, std::string> {
    auto reader = las::LasReader::open(input);
    if (!reader) return std::unexpected(reader.error().message);
    auto out = zavo::copc::derive_output_header(reader->header());
    if (!out) return std::unexpected(out.error().message);
    las::RecordTranscoder transcoder(reader->header().point_format, reader->header().transforms,
                                     out->point_format, out->transforms);
    return std::make_unique<RecordsAhead>(std::move(*reader), std::move(transcoder));
  };
  auto t0 = Clock::now();
  std::size_t len = 0;
  {
    auto records = open();
    if (!records) return records.error();
    std::uint64_t n = 0;
    while (auto item = (*records)->next())
      n += item->has_value(), len = item->has_value() ? (*item)->size() : len;
    if (n != count) return "short read";
  }
  const double read = seconds_since(t0);
  auto t1 = Clock::now();
  auto records = open();
  if (!records) return records.error();
  zavo::events::AppHandle app(std::make_shared<NullSink>());
  zavo::convert::ShuffledRecords<zavo::convert::detail::RecordsAhead> stream(app, "bench", **records, len,
                                                                             "bench", count);
  std::vector<std::uint8_t> record(len);
  std::uint64_t n = 0;
  while (stream.next(record.data())) ++n;
  if (n != count) return "short shuffle";
  return fmt::format("ok read {:.2f} s, read+shuffle {:.2f} s", read, seconds_since(t1));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const std::string& name, std::uint64_t points, const std::vector<Conversion>& runs) {
  std::vector<double> wall, cpu, peak, open, stream, close, verify;
  std::uintmax_t bytes = 0;
  for (const auto& r : runs) {
    if (!r.m.ok) {
      fmt::print("{:<12} {:>10}  FAILED: {}\n", name, points, r.m.message);
      return;
    }
    wall.push_back(r.m.seconds), cpu.push_back(r.m.cpu_seconds), peak.push_back(static_cast<double>(r.m.peak_kib) / 1024);
    open.push_back(r.open), stream.push_back(r.stream), close.push_back(r.close), verify.push_back(r.verify);
    bytes = r.output_bytes;
  }
  const double n = static_cast<double>(points);
  fmt::print(
      "{:<12} {:>10}  wall {:6.2f} s  cpu {:6.2f} s  peak {:7.1f} MiB ({:5.1f} B/pt)  output {:7.1f} MB ({:5.2f} "
      "B/pt)  | open {:5.2f}  stream {:5.2f}  close {:5.2f}  verify {:5.2f} s\n",
      name, points, median(wall), median(cpu), median(peak), median(peak) * 1048576.0 / n,
      static_cast<double>(bytes) / 1e6, static_cast<double>(bytes) / n, median(open), median(stream),
      median(close), median(verify));
}

}  // namespace

int main(int argc, char** argv) {
  zavo::base::limit_heap_arenas();
  std::vector<std::uint64_t> sizes;
  std::vector<std::string> clouds;
  fs::path dir = fs::temp_directory_path();
  fs::path testdata = fs::path(ZAVO_TESTDATA_DIR);
  bool keep = false;
  int runs = 1;
  int wide_format = 3;
  int record_length = 29839;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--points" && i + 1 < argc)
      sizes.push_back(std::stoull(argv[++i]));
    else if (arg == "--cloud" && i + 1 < argc)
      clouds.emplace_back(argv[++i]);
    else if (arg == "--runs" && i + 1 < argc)
      runs = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--keep")
      keep = true;
    else if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else if (arg == "--testdata" && i + 1 < argc)
      testdata = argv[++i];
    else if (arg == "--format" && i + 1 < argc)
      wide_format = std::stoi(argv[++i]);
    else if (arg == "--record-length" && i + 1 < argc)
      record_length = std::stoi(argv[++i]);
    else {
      fmt::print(stderr, "unknown argument {}\n", arg);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1'000'000, 10'000'000};
  if (clouds.empty()) clouds = {"survey-las", "survey-laz", "uniform-las"};
  dir /= keep ? std::string("zavo-bench-convert") : fmt::format("zavo-bench-convert-{}", getpid());
  fs::create_directories(dir);
  const fs::path survey = testdata / "laszip/autzen14_6.las";

  for (std::uint64_t count : sizes) {
    for (const auto& cloud : clouds) {
      const bool laz = cloud.ends_with("-laz");
      const std::string kind = cloud.substr(0, cloud.find('-'));
      const std::string shape = kind == "wide" ? fmt::format("-{}-{}", wide_format, record_length) : "";
      const fs::path input = dir / fmt::format("{}{}-{}.{}", kind, shape, count, laz ? "laz" : "las");
      if (!fs::exists(input)) {
        auto start = Clock::now();
        const bool made = kind == "survey"    ? generate_survey(survey, input, count)
                          : kind == "uniform" ? generate_uniform(input, count)
                          : kind == "wide"    ? generate_wide(input, count, static_cast<std::uint8_t>(wide_format),
                                                              static_cast<std::uint16_t>(record_length))
                                              : false;
        if (!made) {
          fmt::print(stderr, "cannot generate {}\n", cloud);
          fs::remove(input);
          return 1;
        }
        fmt::print("generated {} ({:.1f} MiB) in {:.2f} s\n", input.filename().string(),
                   static_cast<double>(fs::file_size(input)) / 1048576.0, seconds_since(start));
      }
      auto floor = in_child([&] { return floors(input, count); });
      fmt::print("{:<12} {:>10}  floors: {}\n", cloud, count, floor.ok ? floor.message.substr(3) : floor.message);
      std::vector<Conversion> results;
      // Named by process: benchmarks sharing a kept folder must not remove each other's output.
      const fs::path output = dir / fmt::format("out-{}.copc.laz", getpid());
      for (int r = 0; r < runs; ++r) results.push_back(convert_once(input, output));
      report(cloud, count, results);
      if (!keep) fs::remove(input);
    }
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
