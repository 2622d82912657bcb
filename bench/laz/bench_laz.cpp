// Single-core LAZ chunk coding speed for point formats 0-3, in points per second (items_per_second).
// Records come from a real airborne survey (autzen_trim.las, format 3, 110,000 points), cut down to
// each format's fields, and are coded in chunks of 50,000 points as our writer does, and in the small
// chunks of 100 and 1,000 points that COPC octree nodes often hold (where per-chunk setup shows).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "las/reader.hpp"
#include "las/writer.hpp"
#include "laz/laz.hpp"

namespace {

// Format 3 records of the survey (34 bytes each).
const std::vector<std::uint8_t>& survey() {
  // Read once, on first call, and shared by every benchmark; a file under 227 bytes yields no
  // records, so later benchmarks process nothing.
  static const std::vector<std::uint8_t> records = [] {
    std::ifstream in(ZAVO_TESTDATA_DIR "/lazperf/autzen_trim.las", std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 227) {
      std::fprintf(stderr, "cannot read autzen_trim.las\n");
      return std::vector<std::uint8_t>{};
    }
    std::uint32_t offset;
    std::uint32_t count;
    // Takes the point data offset and point count from the header, then count * 34 bytes of
    // records from that offset.
    std::memcpy(&offset, file.data() + 96, 4);
    std::memcpy(&count, file.data() + 107, 4);
    return std::vector<std::uint8_t>(file.begin() + offset, file.begin() + offset + std::size_t{count} * 34);
  }();
  return records;
}

// The survey's records in `format` (0-3): POINT10, then GPS time (1, 3), then RGB (2, 3).
std::vector<std::uint8_t> records_for(int format) {
  const auto& src = survey();
  const bool time = format == 1 || format == 3;
  const bool rgb = format == 2 || format == 3;
  const std::size_t len = 20 + (time ? 8 : 0) + (rgb ? 6 : 0);
  std::vector<std::uint8_t> out;
  out.reserve(src.size() / 34 * len);
  // A trailing partial record is ignored.
  for (std::size_t at = 0; at + 34 <= src.size(); at += 34) {
    out.insert(out.end(), src.begin() + at, src.begin() + at + 20);
    if (time) out.insert(out.end(), src.begin() + at + 20, src.begin() + at + 28);
    if (rgb) out.insert(out.end(), src.begin() + at + 28, src.begin() + at + 34);
  }
  return out;
}

void encode(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  const auto records = records_for(format);
  // The chunk size goes into the VLR, and record_size gives the record length used to split
  // records into chunks.
  auto vlr = zavo::laz::LazVlr::for_point_format(static_cast<std::uint8_t>(format), 0, chunk);
  auto enc = zavo::laz::ChunkCompressor::create(*vlr);
  const std::size_t len = vlr->record_size();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    // The last chunk may be short: 110,000 points in chunks of 50,000 give 50,000, 50,000 and
    // 10,000.
    for (std::size_t at = 0; at < records.size(); at += chunk * len) {
      enc->compress(std::span(records).subspan(at, std::min(chunk * len, records.size() - at)), out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(records.size() / len));
  // Measured from the last iteration's output, whose size is the same each time.
  state.counters["bytes_per_point"] = static_cast<double>(out.size()) / static_cast<double>(records.size() / len);
}

void decode(benchmark::State& state) {
  const int format = static_cast<int>(state.range(0));
  const auto chunk = static_cast<std::size_t>(state.range(1));
  const auto records = records_for(format);
  auto vlr = zavo::laz::LazVlr::for_point_format(static_cast<std::uint8_t>(format), 0, chunk);
  auto enc = zavo::laz::ChunkCompressor::create(*vlr);
  const std::size_t len = vlr->record_size();
  std::vector<std::uint8_t> compressed;
  std::vector<std::pair<std::size_t, std::size_t>> chunks;  // byte offset, points
  for (std::size_t at = 0; at < records.size(); at += chunk * len) {
    const std::size_t bytes = std::min(chunk * len, records.size() - at);
    // Offset is taken before compress appends, so it marks where this chunk starts.
    chunks.emplace_back(compressed.size(), bytes / len);
    enc->compress(std::span(records).subspan(at, bytes), compressed);
  }
  auto dec = zavo::laz::ChunkDecompressor::create(*vlr);
  std::vector<std::uint8_t> out(records.size());
  for (auto _ : state) {
    std::size_t pos = 0;
    for (const auto& [offset, points] : chunks) {
      // Each chunk is read from its start to the end of the buffer, and the point count tells the
      // decompressor where to stop.
      auto used = dec->decompress(std::span(compressed).subspan(offset), points, std::span(out).subspan(pos));
      if (!used) state.SkipWithError(used.error().message.c_str());
      pos += points * len;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Checked after the timed loop: decoding must give back the source records exactly.
  if (out != records) state.SkipWithError("decoded records differ");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(records.size() / len));
}

// A LAZ file of the survey repeated ten times (1.1 million points, 22 chunks), written once.
const std::filesystem::path& big_laz() {
  // Built on first call, so big_laz() before the timed loop keeps writing out of the measurement.
  static const std::filesystem::path path = [] {
    const auto out = std::filesystem::temp_directory_path() / "zavo_bench_laz_survey.laz";
    auto first = zavo::las::LasReader::open(ZAVO_TESTDATA_DIR "/lazperf/autzen_trim.las");
    if (!first) return out;
    auto writer = zavo::las::LasWriter::create(out, first->header());
    if (!writer) return out;
    for (int copy = 0; copy < 10; ++copy) {
      auto reader = zavo::las::LasReader::open(ZAVO_TESTDATA_DIR "/lazperf/autzen_trim.las");
      while (auto item = reader->next()) {
        if (!*item) break;
        (void)writer->write(**item);
      }
    }
    (void)writer->close();
    return out;
  }();
  return path;
}

// Whole-file reading through the LAS reader, which decodes chunks ahead on worker threads.
void read_file(benchmark::State& state) {
  const auto& path = big_laz();  // written before the clock starts
  std::uint64_t points = 0;
  for (auto _ : state) {
    auto reader = zavo::las::LasReader::open(path);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      return;
    }
    // Each record's data pointer is touched without filling a LasPoint.
    while (auto item = reader->next_raw()) {
      if (!*item) {
        state.SkipWithError((*item).error().message.c_str());
        return;
      }
      benchmark::DoNotOptimize((*item)->data());
      ++points;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(points));
}

// Whole-file writing through the LAS writer (chunks compressed on worker threads).
void write_file(benchmark::State& state) {
  auto reader = zavo::las::LasReader::open(ZAVO_TESTDATA_DIR "/lazperf/autzen_trim.las");
  if (!reader) {
    state.SkipWithError(reader.error().message.c_str());
    return;
  }
  std::vector<zavo::las::LasPoint> points;
  while (auto item = reader->next()) {
    // Points are loaded before timing; reader stays open to supply the header to each iteration.
    if (*item) points.push_back(**item);
  }
  const auto out = std::filesystem::temp_directory_path() / "zavo_bench_laz_write.laz";
  for (auto _ : state) {
    auto writer = zavo::las::LasWriter::create(out, reader->header());
    for (int copy = 0; copy < 10; ++copy) {
      for (const auto& p : points) (void)writer->write(p);
    }
    (void)writer->close();
  }
  // Ten copies of the survey per iteration, e.g. 110,000 points give 1.1 million items each.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 10 * static_cast<std::int64_t>(points.size()));
  std::filesystem::remove(out);
}

}  // namespace

// Wall time is used because work on worker threads doesn't show in the main thread's CPU time.
BENCHMARK(write_file)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(read_file)->Unit(benchmark::kMillisecond)->UseRealTime();
// Every format with every chunk size: 4 × 3 = 12 runs each for encode and decode.
BENCHMARK(encode)->ArgNames({"format", "chunk"})->ArgsProduct({{0, 1, 2, 3}, {50000, 1000, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(decode)->ArgNames({"format", "chunk"})->ArgsProduct({{0, 1, 2, 3}, {50000, 1000, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
