// Writes generated format-6 points into a COPC file (stochastic placement, as a conversion does) and reads
// them back with an all-levels query. Reports points per second and peak memory for each size.
//
//   bench_copc [POINTS...] [--threads N] [--dir DIR] [--keep]      (default: 1000000 10000000)
//
// --keep leaves each written file (bench-N.copc.laz in DIR), e.g. to compare the bytes of two builds.
//
// Each size runs in a child process so that its peak resident memory is its own.
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "copc/reader.hpp"
#include "copc/writer.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zavo::copc::BoundsSelection;
using zavo::copc::CopcReader;
using zavo::copc::CopcWriter;
using zavo::copc::LodSelection;

// ru_maxrss is divided by 1024 to turn Linux's kilobytes into MiB.
double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// CPU time of the calling thread: placement's own cost, unlike wall time on a shared machine.
double thread_cpu_s() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Seconds plus nanoseconds, e.g. 2 s and 500000000 ns give 2.5.
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Resident pages (the second field of /proc/self/statm) times the page size, in MiB; returns 0
// when the file can't be opened or parsed.
double current_rss_mib() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// LAS 1.4, format 6, 0.01 scale with offsets at the lower corner of bounds that enclose every
// point the Generator makes (x and y under 2000 m, z under 200 m).
zavo::las::LasHeader bench_header() {
  zavo::las::LasHeader h;
  h.version = {1, 4};
  h.point_format = *zavo::las::PointFormat::from_number(6);
  h.transforms = {{0.01, 500000}, {0.01, 4000000}, {0.01, 0}};
  h.bounds = {{500000, 4000000, 0}, {502000, 4002000, 200}};
  const std::string wkt = "PROJCS[\"WGS 84 / UTM zone 15N\",AUTHORITY[\"EPSG\",\"32615\"]]";
  h.vlrs.push_back({"LASF_Projection", 2112, "", {wkt.begin(), wkt.end()}});
  return h;
}

// A terrain-like cloud: a rolling surface with a few returns above it, in random order.
class Generator {
 public:
  explicit Generator(std::uint64_t n) : n_(n) {}
  // Resident memory when the stream ended: what placement holds before close compresses it.
  double rss_at_end = 0;
  Clock::time_point ended_at;
  double cpu_at_end = 0;
  // Set by run so that the end-of-stream sample can record the writer's occupied cell count before
  // close.
  const CopcWriter* writer = nullptr;
  std::size_t cells = 0;
  // Called by the writer once per point; every call past n returns nullopt, and the first such
  // call (rss_at_end still 0) samples memory, cell count, time and CPU once.
  std::optional<zavo::las::LasPoint> operator()() {
    if (i_ >= n_) {
      if (rss_at_end == 0) {
        rss_at_end = current_rss_mib();
        if (writer != nullptr) cells = writer->occupied_cell_count();
        ended_at = Clock::now();
        cpu_at_end = thread_cpu_s();
      }
      return std::nullopt;
    }
    zavo::las::LasPoint p;
    const double x = uniform() * 2000, y = uniform() * 2000;
    // A rolling surface between 35 and 85 m; at x = 0 the sine is 0, so the ground sits at 60.
    const double ground = 60 + 25 * std::sin(x / 170) * std::cos(y / 230);
    // About 30% of points are vegetation up to 30 m above ground; the rest lie within 0.2 m of it.
    const bool vegetation = uniform() < 0.3;
    // Rounded to hundredths so each coordinate falls on the header's 0.01 grid.
    p.x = 500000 + std::round(x * 100) / 100;
    p.y = 4000000 + std::round(y * 100) / 100;
    p.z = std::round((ground + (vegetation ? uniform() * 30 : uniform() * 0.2)) * 100) / 100;
    p.intensity = static_cast<std::uint16_t>(uniform() * 4000);
    p.return_number = vegetation ? 1 : 2;
    p.number_of_returns = 2;
    p.classification = vegetation ? 5 : 2;
    // Increases with generation order, e.g. point 100000 gets 300001.0.
    p.gps_time = 300000.0 + static_cast<double>(i_) * 1e-5;
    p.point_source_id = 7;
    ++i_;
    return p;
  }

 private:
  double uniform() {
    // The top 53 bits of the state, times 2^-53, give a double in [0, 1); the fixed seed of 42
    // makes every run produce the same cloud.
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) * 0x1.0p-53;
  }
  std::uint64_t n_, i_ = 0, state_ = 42;
};

// Writes n points, reads them all back and prints one summary line; returns 1 on any create,
// write, open or read error, otherwise 0 only when the read count equals n.
int run(std::uint64_t n, unsigned threads, const std::filesystem::path& dir, bool keep) {
  const auto path = dir / fmt::format("bench-{}.copc.laz", n);
  // Resident size before the writer exists; both B/pt figures subtract it, so they count only what
  // writing added.
  const double base = current_rss_mib();
  auto writer = CopcWriter::from_path(path, bench_header());
  if (!writer) {
    fmt::print(stderr, "create: {}\n", writer.error().message);
    return 1;
  }
  writer->set_worker_threads(threads);
  Generator gen(n);
  gen.writer = &*writer;
  const auto t0 = Clock::now();
  const double cpu0 = thread_cpu_s();
  // std::ref makes the writer call this very gen, so the end-of-stream fields it sets are visible
  // below; the count is narrowed to int32, which main's size limit keeps in range.
  auto written = writer->write(std::ref(gen), static_cast<std::int32_t>(n));
  const double write_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const double placed_rss = gen.rss_at_end;
  // Time from the stream's end to write returning: the work done after the last point, which the
  // output labels close.
  const double close_s = std::chrono::duration<double>(Clock::now() - gen.ended_at).count();
  const double place_cpu_s = gen.cpu_at_end - cpu0;
  if (!written) {
    fmt::print(stderr, "write: {}\n", written.error().message);
    return 1;
  }
  // Sampled before the reader opens, so this peak covers writing only; the later peak_rss_mib()
  // call includes reading too.
  const double write_peak = peak_rss_mib();
  const std::size_t chunks = writer->entries().size();
  std::int32_t largest = 0;
  for (const auto& e : writer->entries()) largest = std::max(largest, e.point_count);
  const std::size_t cells = gen.cells;

  auto reader = CopcReader::open(path);
  if (!reader) {
    fmt::print(stderr, "open: {}\n", reader.error().message);
    return 1;
  }
  reader->set_worker_threads(threads);
  const auto t1 = Clock::now();
  auto it = reader->points(LodSelection::all(), BoundsSelection::all());
  std::uint64_t count = 0;
  double checksum = 0;
  // next() yields an optional result: empty ends the loop, and an error aborts the run with status
  // 1.
  while (auto p = it->next()) {
    if (!*p) {
      fmt::print(stderr, "read: {}\n", p->error().message);
      return 1;
    }
    // Adding each z makes every point's field actually be read, so the loop can't skip point
    // decoding.
    checksum += (*p)->z;
    ++count;
  }
  const double read_s = std::chrono::duration<double>(Clock::now() - t1).count();
  const auto size = std::filesystem::file_size(path);
  if (!keep) std::filesystem::remove(path);
  // Bytes per point over start, e.g. a 500 MiB peak on a 20 MiB base for 10,000,000 points gives
  // 480 * 1048576 / 1e7, about 50.3 B/pt.
  fmt::print(
      "{:>10} points  write {:6.2f} s (close {:5.2f} s, placing cpu {:5.2f} s) {:6.2f} Mpt/s  peak {:7.1f} MiB ({:5.1f} B/pt over "
      "start; placed {:5.1f} B/pt,"
      " {:4.2f} cells/pt)  read {:6.2f} s {:6.2f} Mpt/s  peak {:7.1f} MiB  {} chunks (largest {})  {:.1f} MB  [{}]\n",
      n, write_s, close_s, place_cpu_s, n / write_s / 1e6, write_peak, (write_peak - base) * 1048576.0 / n,
      (placed_rss - base) * 1048576.0 / n, static_cast<double>(cells) / n, read_s, count / read_s / 1e6,
      peak_rss_mib(), chunks, largest, size / 1e6, count == n ? "ok" : "COUNT MISMATCH");
  (void)checksum;
  return count == n ? 0 : 1;
}

}  // namespace

// Arguments that aren't flags are read as sizes; non-numeric text parses as 0 and is then
// rejected.
int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes;
  unsigned threads = 0;
  bool keep = false;
  std::filesystem::path dir = std::filesystem::temp_directory_path();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc)
      threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    else if (arg == "--keep")
      keep = true;
    else if (arg == "--dir" && i + 1 < argc)
      dir = argv[++i];
    else
      sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  if (sizes.empty()) sizes = {1000000, 10000000};
  int status = 0;
  for (std::uint64_t n : sizes) {
    // Capped at the int32 maximum because write takes an int32 count.
    if (n == 0 || n > 2147483647ull) {
      fmt::print(stderr, "sizes must be 1 to 2147483647\n");
      return 2;
    }
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      const int rc = run(n, threads, dir, keep);
      std::fflush(stdout);
      // _exit skips the usual exit cleanup, so the child's output is flushed explicitly above.
      _exit(rc);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    // A failing or abnormally ended child sets the status to 1, but the remaining sizes still run.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) status = 1;
  }
  return status;
}
