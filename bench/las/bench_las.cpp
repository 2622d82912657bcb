// Record codec and file reading speed of the LAS layer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "las/reader.hpp"
#include "las/writer.hpp"

namespace {

using namespace zavo::las;

const std::filesystem::path kAutzen = std::filesystem::path(ZAVO_TESTDATA_DIR) / "lazperf/autzen_trim.las";

// The records of autzen_trim (format 3) re-encoded in the given format.
std::vector<std::uint8_t> records_in(const PointFormat& format, std::size_t& count, Transforms& t) {
  auto reader = LasReader::open(kAutzen);
  if (!reader) return {};
  // The source header's transforms are reused so encoding and the later decoding use the same
  // scale and offset.
  t = reader->header().transforms;
  std::vector<std::uint8_t> out;
  count = 0;
  while (auto item = reader->next()) {
    if (!*item) break;
    out.resize(out.size() + format.len());
    if (!encode_point(**item, format, t, std::span(out).last(format.len()))) break;
    ++count;
  }
  return out;
}

void BM_DecodePoint(benchmark::State& state) {
  // range(0) is the point format number, 3, 6 or 8.
  const PointFormat format = *PointFormat::from_number(static_cast<std::uint8_t>(state.range(0)));
  std::size_t count = 0;
  Transforms t;
  const auto records = records_in(format, count, t);
  LasPoint point;
  for (auto _ : state) {
    for (std::size_t i = 0; i < count; ++i) {
      decode_point(std::span(records).subspan(i * format.len(), format.len()), format, t, point);
      benchmark::DoNotOptimize(point);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_DecodePoint)->Arg(3)->Arg(6)->Arg(8);

void BM_EncodePoint(benchmark::State& state) {
  const PointFormat format = *PointFormat::from_number(static_cast<std::uint8_t>(state.range(0)));
  std::size_t count = 0;
  Transforms t;
  const auto records = records_in(format, count, t);
  std::vector<LasPoint> points;
  // Decoded once before timing, so the loop measures encoding alone.
  for (std::size_t i = 0; i < count; ++i) {
    points.push_back(decode_point(std::span(records).subspan(i * format.len(), format.len()), format, t));
  }
  // One record buffer, overwritten by each encode.
  std::vector<std::uint8_t> out(format.len());
  for (auto _ : state) {
    for (const LasPoint& p : points) {
      auto r = encode_point(p, format, t, out);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_EncodePoint)->Arg(3)->Arg(6)->Arg(8);

// Whole-file read through LasReader (records in batches, one point reused).
void BM_ReadFile(benchmark::State& state) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto reader = LasReader::open(kAutzen);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      return;
    }
    LasPoint point;
    while (true) {
      // Stops on an error or when read_into reports no more points.
      auto r = reader->read_into(point);
      if (!r || !*r) break;
      benchmark::DoNotOptimize(point);
      ++total;
    }
  }
  // total spans every iteration, so items per second averages over all of them.
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

// Whole-file copy, format 3 to format 7 (LAS 1.4), through LasReader and LasWriter.
void BM_CopyFile(benchmark::State& state) {
  const auto out = std::filesystem::temp_directory_path() / "zavo_bench_las_copy.las";
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto reader = LasReader::open(kAutzen);
    if (!reader) {
      state.SkipWithError(reader.error().message.c_str());
      return;
    }
    LasHeader header = reader->header();
    // Changing the version and format makes the writer convert each point to format 7.
    header.version = {1, 4};
    header.point_format = *PointFormat::from_number(7);
    auto writer = LasWriter::create(out, header);
    if (!writer) {
      state.SkipWithError(writer.error().message.c_str());
      return;
    }
    LasPoint point;
    while (true) {
      auto r = reader->read_into(point);
      if (!r || !*r) break;
      if (!writer->write(point)) break;
      ++total;
    }
    (void)writer->close();
  }
  // Each iteration recreates the file; it is removed once, after the last.
  std::filesystem::remove(out);
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
}
BENCHMARK(BM_CopyFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
