// Speed of the layered LAZ chunk codec (point formats 6, 7, 8): points per second on one core for
// encoding and decoding, and the speed-up of decoding independent chunks on all cores.
//
// usage: bench_laz_layered [testdata-dir] [copies] [format chunk-points]
// The points are those of laszip/autzen14_{6,7,8}.las, repeated `copies` times (default 20), cut into
// chunks of 50,000 points, then of 1,000 and 100 (or only the format and chunk size given). Single-core rates are taken on the thread's CPU time, so that other load on
// the machine does not count; the parallel rate is wall-clock.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "laz/detail/layered_codec.hpp"

namespace {

using zavo::laz::ItemType;
using zavo::laz::LazItem;
using zavo::laz::LazVlr;
using zavo::laz::detail::LayeredChunkDecoder;
using zavo::laz::detail::LayeredChunkEncoder;
using Clock = std::chrono::steady_clock;

struct Points {
  std::vector<std::uint8_t> records;
  std::size_t record_size = 0;
  std::size_t count = 0;
};

bool load_las(const std::string& path, std::size_t copies, Points& p) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (d.size() < 255) return false;
  std::uint32_t offset;
  std::uint64_t count;
  std::uint16_t size;
  std::memcpy(&offset, d.data() + 96, 4);
  std::memcpy(&size, d.data() + 105, 2);
  std::memcpy(&count, d.data() + 247, 8);
  if (offset + count * size > d.size()) return false;
  p.record_size = size;
  p.count = count * copies;
  p.records.reserve(p.count * size);
  for (std::size_t c = 0; c < copies; ++c) {
    p.records.insert(p.records.end(), d.begin() + offset,
                     d.begin() + offset + static_cast<std::ptrdiff_t>(count * size));
  }
  return true;
}

LazVlr vlr_for(int format, std::size_t chunk_points) {
  LazVlr v;
  v.compressor = 3;
  v.chunk_size = static_cast<std::uint32_t>(chunk_points);
  v.items.push_back(LazItem{static_cast<std::uint16_t>(ItemType::Point14), 30, 3});
  if (format == 7) v.items.push_back(LazItem{static_cast<std::uint16_t>(ItemType::Rgb14), 6, 3});
  if (format == 8) v.items.push_back(LazItem{static_cast<std::uint16_t>(ItemType::RgbNir14), 8, 3});
  return v;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> offsets;  // start of every chunk
  std::vector<std::size_t> counts;
};

int run(const std::string& dir, std::size_t copies, int format, std::size_t chunk_points) {
  Points p;
  const std::string path = dir + "/laszip/autzen14_" + std::to_string(format) + ".las";
  if (!load_las(path, copies, p)) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const LazVlr vlr = vlr_for(format, chunk_points);
  auto encoder = LayeredChunkEncoder::create(vlr);
  auto decoder = LayeredChunkDecoder::create(vlr);
  if (!encoder || !decoder) {
    std::fprintf(stderr, "codec refused format %d\n", format);
    return 1;
  }

  // Encode on one core.
  Encoded e;
  e.bytes.reserve(p.records.size());
  double c0 = thread_cpu_seconds();
  for (std::size_t first = 0; first < p.count; first += chunk_points) {
    const std::size_t n = std::min(chunk_points, p.count - first);
    e.offsets.push_back(e.bytes.size());
    e.counts.push_back(n);
    encoder->compress(
        std::span<const std::uint8_t>(p.records).subspan(first * p.record_size, n * p.record_size), e.bytes);
  }
  const double encode_s = thread_cpu_seconds() - c0;

  // Decode on one core.
  std::vector<std::uint8_t> out(p.records.size());
  c0 = thread_cpu_seconds();
  for (std::size_t i = 0; i < e.offsets.size(); ++i) {
    auto r = decoder->decompress(std::span<const std::uint8_t>(e.bytes).subspan(e.offsets[i]), e.counts[i],
                                 std::span<std::uint8_t>(out).subspan(i * chunk_points * p.record_size));
    if (!r) {
      std::fprintf(stderr, "decode failed: %s\n", r.error().message.c_str());
      return 1;
    }
  }
  const double decode_s = thread_cpu_seconds() - c0;
  if (out != p.records) {
    std::fprintf(stderr, "decoded records differ\n");
    return 1;
  }

  // Decode the same chunks on every core, one decoder per thread, chunks handed out in turn.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::fill(out.begin(), out.end(), 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto t0 = Clock::now();
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        auto d = LayeredChunkDecoder::create(vlr);
        for (std::size_t i; (i = next.fetch_add(1)) < e.offsets.size();) {
          auto r = d->decompress(std::span<const std::uint8_t>(e.bytes).subspan(e.offsets[i]), e.counts[i],
                                 std::span<std::uint8_t>(out).subspan(i * chunk_points * p.record_size));
          if (!r) failed = true;
        }
      });
    }
  }
  const double parallel_s = seconds_since(t0);
  if (failed || out != p.records) {
    std::fprintf(stderr, "parallel decode differs\n");
    return 1;
  }

  const double n = static_cast<double>(p.count);
  std::printf(
      "format %d, chunks of %zu: %zu points, %zu chunks, %.1f bytes/point | one core: encode %.2f Mpt/s, decode %.2f Mpt/s "
      "| "
      "decode on %u threads: %.2f Mpt/s wall (x%.2f)\n",
      format, chunk_points, p.count, e.offsets.size(), static_cast<double>(e.bytes.size()) / n, n / encode_s / 1e6,
      n / decode_s / 1e6, threads, n / parallel_s / 1e6, decode_s / parallel_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : ZAVO_BENCH_TESTDATA_DIR;
  const std::size_t copies = argc > 2 ? std::stoul(argv[2]) : 20;
  int status = 0;
  // Optional: one format and one chunk size only (for profiling runs).
  if (argc > 4) return run(dir, copies, std::stoi(argv[3]), std::stoul(argv[4]));
  // Full chunks as our writer makes them, then the small chunks of sparse COPC nodes.
  for (std::size_t chunk_points : {50000, 1000, 100}) {
    for (int format : {6, 7, 8}) status |= run(dir, copies, format, chunk_points);
  }
  return status;
}
