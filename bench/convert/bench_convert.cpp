// Whole-conversion benchmark: generated LAS and LAZ files (point formats 6 and 3) of 1 and 10 million
// points converted to COPC through convert_file, each in a child process so that its peak memory is its
// own. Also measures the codec floor: decoding the input's points and re-encoding them as LAZ, alone.
//
//   bench_convert [--points N]... [--dir DIR] [--keep]
//   (default: 1000000 and 10000000 points in the system temp folder; --keep leaves the generated inputs)
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "convert/commands.hpp"
#include "crs/crs_records.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace las = zavo::las;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A survey-like cloud: a 2 km square of terrain with some height structure, returns and colours.
bool generate(const fs::path& path, std::uint8_t format, std::uint64_t count) {
  las::LasHeader header;
  header.version = format >= 6 ? las::Version{1, 4} : las::Version{1, 2};
  header.point_format = *las::PointFormat::from_number(format);
  header.transforms = {{0.001, 500000}, {0.001, 4640000}, {0.001, 0}};
  // With its coordinate system recorded, the conversion takes the direct road (no temporary file).
  header.vlrs.push_back(zavo::crs::wkt_vlr(zavo::crs::lookup_epsg_definition(32615)->wkt));
  auto writer = las::LasWriter::create(path, header);
  if (!writer) {
    fmt::print(stderr, "cannot create {}: {}\n", path.string(), writer.error().message);
    return false;
  }
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  las::LasPoint p;
  for (std::uint64_t i = 0; i < count; ++i) {
    p.x = 500000.0 + u(rng) * 2000.0;
    p.y = 4640000.0 + u(rng) * 2000.0;
    p.z = 200.0 + 20.0 * std::sin(p.x * 0.01) + 5.0 * u(rng);
    p.intensity = static_cast<std::uint16_t>(rng());
    p.number_of_returns = 1 + rng() % 3;
    p.return_number = 1 + rng() % p.number_of_returns;
    p.classification = static_cast<std::uint8_t>(1 + rng() % 6);
    p.gps_time = 1.0e8 + static_cast<double>(i) * 1e-5;
    if (header.point_format.has_color) {
      p.color = las::Color{static_cast<std::uint16_t>(rng()), static_cast<std::uint16_t>(rng()),
                           static_cast<std::uint16_t>(rng())};
    }
    if (auto w = writer->write(p); !w) {
      fmt::print(stderr, "write failed: {}\n", w.error().message);
      return false;
    }
  }
  return writer->close().has_value();
}

struct Measure {
  bool ok = false;
  double seconds = 0;
  long peak_kib = 0;
  std::string message;
};

// Runs `work` in a child process; its wall time and peak resident memory.
template <class Work>
Measure in_child(Work work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {false, 0, 0, "pipe failed"};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string result = work();
    (void)!write(pipe_fds[1], result.data(), result.size());
    _exit(0);
  }
  close(pipe_fds[1]);
  auto start = Clock::now();
  std::string message;
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof buffer)) > 0)
    message.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measure m;
  m.seconds = seconds_since(start);
  m.peak_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && message.starts_with("ok");
  m.message = message;
  return m;
}

class NullSink : public zavo::events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const zavo::events::Payload&) override {
    return {};
  }
};

void report(const char* what, const fs::path& input, std::uint64_t points, const Measure& m) {
  if (!m.ok) {
    fmt::print("{:<10} {:<28} FAILED: {}\n", what, input.filename().string(), m.message);
    return;
  }
  fmt::print("{:<10} {:<28} {:>10} points  {:>8.2f} s  {:>7.2f} Mpoints/s  peak {:>7.1f} MiB\n", what,
             input.filename().string(), points, m.seconds, static_cast<double>(points) / m.seconds / 1e6,
             static_cast<double>(m.peak_kib) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  fs::path dir = fs::temp_directory_path();
  bool keep = false;  // keep the generated inputs (for profiling)
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--points") == 0 && i + 1 < argc) {
      sizes.push_back(std::stoull(argv[++i]));
    } else if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::strcmp(argv[i], "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    }
  }
  if (sizes.empty()) sizes = {1'000'000, 10'000'000};
  dir /= fmt::format("zavo-bench-convert-{}", getpid());
  fs::create_directories(dir);

  for (std::uint64_t count : sizes) {
    for (std::uint8_t format : {std::uint8_t{6}, std::uint8_t{3}}) {
      for (const char* ext : {"las", "laz"}) {
        const fs::path input = dir / fmt::format("gen_{}_f{}.{}", count, format, ext);
        auto start = Clock::now();
        if (!generate(input, format, count)) return 1;
        fmt::print("generated {} ({:.1f} MiB) in {:.2f} s\n", input.filename().string(),
                   static_cast<double>(fs::file_size(input)) / 1048576.0, seconds_since(start));

        // Codec floor: decode every point, then encode them all again as LAZ.
        const fs::path floor_output = dir / "floor.laz";
        auto floor = in_child([&]() -> std::string {
          // Decoding alone, streamed as the conversion reads.
          auto t0 = Clock::now();
          {
            auto reader = las::LasReader::open(input);
            if (!reader) return reader.error().message;
            std::uint64_t n = 0;
            while (auto item = reader->next()) n += item->has_value();
            if (n != count) return "short read";
          }
          double decode = seconds_since(t0);
          // Encoding alone, from points already in memory.
          auto reader = las::LasReader::open(input);
          std::vector<las::LasPoint> points;
          points.reserve(count);
          while (auto item = reader->next()) {
            if (*item) points.push_back(std::move(**item));
          }
          auto writer = las::LasWriter::create(floor_output, reader->header());
          if (!writer) return writer.error().message;
          auto t1 = Clock::now();
          for (const auto& p : points) (void)writer->write(p);
          if (!writer->close()) return "close failed";
          double encode = seconds_since(t1);
          return fmt::format("ok decode {:.2f} s, LAZ encode {:.2f} s, sum {:.2f} s", decode, encode,
                             decode + encode);
        });
        if (floor.ok) {
          fmt::print("floor      {:<28} {}\n", input.filename().string(), floor.message.substr(3));
        } else {
          report("floor", input, count, floor);
        }
        fs::remove(floor_output);

        const fs::path output = dir / "out.copc.laz";
        auto conversion = in_child([&]() -> std::string {
          zavo::events::AppHandle app(std::make_shared<NullSink>());
          auto answer = zavo::convert::convert_file(app, input.string(), output.string(), std::nullopt);
          return answer ? std::string("ok") : answer.error();
        });
        report("convert", input, count, conversion);
        if (conversion.ok) {
          fmt::print("           output {:.1f} MiB\n",
                     static_cast<double>(fs::file_size(output)) / 1048576.0);
        }
        fs::remove(output);
        if (!keep) fs::remove(input);
      }
    }
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
