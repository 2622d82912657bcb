#include "convert/copc_stage.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/blocks_ahead.hpp"
#include "convert/detail/read_ahead.hpp"
#include "convert/shuffled_records.hpp"
#include "copc/reader.hpp"
#include "copc/scratch_output.hpp"
#include "copc/writer.hpp"
#include "las/file_io.hpp"
#include "las/reader.hpp"
#include "las/record_transcoder.hpp"
#include "laz/laz.hpp"

namespace zavo::convert {
namespace {

constexpr std::string_view kConverting = "converting";
constexpr std::size_t kVerifiedPoints = 100;

struct Sample {
  std::size_t read = 0;
  std::optional<las::LasPoint> first;
};

// Up to `limit` points from the start of the whole-file query, in its order. Only the records read are
// decoded: a chunk's records decode from its start, so a node of millions of points costs no more than its
// first hundred. A chunk that cannot be read or decoded ends the read like the end of the query.
std::expected<Sample, std::string> first_points(const std::filesystem::path& path, copc::CopcReader& reader,
                                                std::size_t limit) {
  reader.set_worker_threads(1);  // the query only lists its nodes here: nothing to decode ahead
  auto query = reader.points(copc::LodSelection::all(), copc::BoundsSelection::all());
  if (!query)
    return std::unexpected(fmt::format("Failed to create point iterator: {}", query.error().message));
  Sample sample;
  auto file = io::FileReader::open(path);
  auto decoder = laz::ChunkDecompressor::create(reader.laz_vlr());
  if (!file || !decoder) return sample;
  const las::LasHeader& header = reader.header();
  const std::size_t len = header.point_format.len();
  std::vector<std::uint8_t> bytes, records;
  for (const copc::OctreeNode& node : query->selected_nodes()) {
    if (sample.read == limit) break;
    if (node.byte_size < 0 || node.offset > file->size() ||
        static_cast<std::uint64_t>(node.byte_size) > file->size() - node.offset)
      break;
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>(limit - sample.read, static_cast<std::uint64_t>(node.point_count)));
    bytes.resize(static_cast<std::size_t>(node.byte_size));
    records.resize(n * len);
    if (!file->read_at(node.offset, bytes.data(), bytes.size()) || !decoder->decompress(bytes, n, records))
      break;
    if (!sample.first)
      sample.first = las::decode_point({records.data(), len}, header.point_format, header.transforms);
    sample.read += n;
  }
  return sample;
}

}  // namespace

std::uint64_t estimated_ram_mib(std::uint64_t count) {
  double mib = std::ceil(static_cast<double>(count) * 46.0 * 0x1p-20);
  if (!(mib > 0.0)) return 0;
  if (mib >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mib);
}

base::JobResult<std::string> write_copc_and_verify(
    const std::filesystem::path& source_path, las::LasHeader header, std::uint64_t count,
    const std::filesystem::path& output_path, const base::Destination& destination,
    const std::string& output_text, const events::AppHandle& app, const std::string& event_file,
    const std::string& cancel_key) {
  auto reader = las::LasReader::open(source_path);
  if (!reader) return base::job_failed(fmt::format("Failed to open file: {}", reader.error().message));
  const std::uint64_t announced = reader->header().number_of_points;
  emit_conversion_progress(app, event_file, 15, 0, count, kConverting, "Writing COPC...");
  if (auto mib = estimated_ram_mib(count); mib > 1024) {
    emit_conversion_progress(app, event_file, 15, 0, count, kConverting,
                             fmt::format("Large file: ~{:.1f} GB RAM needed for optimal LOD. Processing...",
                                         static_cast<double>(mib) / 1024.0));
  }

  // The file is written aside and moved onto the output only once it is complete and verified.
  auto scratch = copc::ScratchOutput::create(output_path, destination);
  if (!scratch)
    return base::job_failed(fmt::format("Failed to create output file: {}", scratch.error().message));
  auto writer = scratch->writer(std::move(header));
  if (!writer)
    return base::job_failed(fmt::format("Failed to create output file: {}", writer.error().message));
  // A cancel also stops the writer while it finishes the file (compressing the nodes takes seconds).
  writer->set_stop([&cancel_key] { return is_conversion_cancelled(cancel_key); });

  // Decoding runs ahead on its own thread, records rewritten in the writer's format on the way, while this
  // one places points in the octree.
  const las::LasHeader& out = writer->header();
  las::RecordTranscoder transcoder(reader->header().point_format, reader->header().transforms,
                                   out.point_format, out.transforms);
  detail::RecordsAhead records(std::move(*reader), std::move(transcoder));
  ShuffledRecords<detail::RecordsAhead> stream(app, cancel_key, records, out.point_format.len(), event_file,
                                               count);
  // The shuffle runs on a thread of its own too, handing the records on in blocks, so that this one only
  // places points.
  base::BlocksAhead shuffled(stream);
  auto written = writer->write_records([&shuffled] { return shuffled.next(); },
                                       static_cast<std::int32_t>(static_cast<std::uint32_t>(count)));
  shuffled.stop();
  records.stop();

  if (is_conversion_cancelled(cancel_key)) return base::job_cancelled("Conversion cancelled");
  // The points that were placed make a well-formed file, but not the whole cloud.
  if (const auto& failure = shuffled.failure())
    return base::job_failed(fmt::format("Conversion failed: {}", *failure));
  if (const auto& failure = records.failure())
    return base::job_failed(fmt::format("Conversion failed: {}", *failure));
  if (!written && !written.error().only_points_outside_skipped())
    return base::job_failed(fmt::format("Conversion failed: {}", written.error().message));
  // Every point read reached the writer: what the source announced beyond them could not be read.
  if (const auto& error = stream.read_error()) {
    emit_conversion_progress(app, event_file, 95, 0, 0, kConverting,
                             read_error_warning(announced - std::min(announced, stream.processed()), *error));
  }
  if (!written) {
    emit_conversion_progress(app, event_file, 96, 0, 0, kConverting,
                             "Warning: some boundary points were skipped (float precision)");
  }
  if (auto verified = verify_copc_output(scratch->path(), app, event_file); !verified) {
    return base::job_failed(std::move(verified.error()));
  }
  if (auto saved = scratch->commit(); !saved)
    return base::job_failed(fmt::format("Failed to save output file: {}", saved.error()));
  return output_text;
}

std::expected<void, std::string> verify_copc_output(const std::filesystem::path& output_path,
                                                    const events::AppHandle& app,
                                                    const std::string& event_file) {
  {
    auto file = io::FileReader::open(output_path);
    if (!file) return std::unexpected(fmt::format("Cannot open output for verify: {}", file.error().message));
    const std::uint64_t file_size = file->size();
    std::uint8_t version[2];
    std::uint8_t header_size[2];
    std::uint8_t offset_to_points[4];
    auto read_field = [&](std::uint64_t offset, void* dst,
                          std::size_t size) -> std::expected<void, std::string> {
      if (auto sought = file->seek(offset); !sought) {
        return std::unexpected(fmt::format("Seek error: {}", sought.error().message));
      }
      if (auto got = file->read_exact(dst, size); !got) {
        return std::unexpected(fmt::format("Read error: {}", got.error().message));
      }
      return {};
    };
    if (auto r = read_field(24, version, 2); !r) return r;
    if (auto r = read_field(94, header_size, 2); !r) return r;
    if (auto r = read_field(96, offset_to_points, 4); !r) return r;
    emit_conversion_progress(
        app, event_file, 96, 0, 0, kConverting,
        fmt::format("verify: ver={}.{}, header_size={}, offset_to_point_data={}, file_size={}", version[0],
                    version[1], io::load_le<std::uint16_t>(header_size),
                    io::load_le<std::uint32_t>(offset_to_points), file_size));
  }

  auto reader = copc::CopcReader::open(output_path);
  if (!reader)
    return std::unexpected(fmt::format("CopcReader failed to open output: {}", reader.error().message));
  const copc::CopcInfo& info = reader->copc_info();
  const std::size_t entries = reader->hierarchy_entries().size();
  emit_conversion_progress(
      app, event_file, 97, 0, 0, kConverting,
      fmt::format("verify: center=({:.2f},{:.2f},{:.2f}), halfsize={:.2f}, spacing={:.6f}, hier_offset={}, "
                  "hier_size={}, entries={}",
                  info.center_x, info.center_y, info.center_z, info.halfsize, info.spacing,
                  info.root_hier_offset, info.root_hier_size, entries));
  if (entries == 0)
    return std::unexpected(std::string("COPC file has 0 hierarchy entries — no point data accessible"));
  if (info.root_hier_offset == 0 || info.root_hier_size == 0) {
    return std::unexpected(fmt::format("COPC info has zero hierarchy offset/size: offset={}, size={}",
                                       info.root_hier_offset, info.root_hier_size));
  }
  auto sample = first_points(output_path, *reader, kVerifiedPoints);
  if (!sample) return std::unexpected(std::move(sample.error()));
  const std::size_t read = sample->read;
  std::string first_point;
  if (sample->first) {
    const las::LasPoint& point = *sample->first;
    first_point = fmt::format("first_point=({:.2f},{:.2f},{:.2f})", point.x, point.y, point.z);
  }
  emit_conversion_progress(app, event_file, 98, 0, 0, kConverting,
                           fmt::format("verify: read {} points OK. {}", read, first_point));
  if (read == 0)
    return std::unexpected(std::string("COPC file has hierarchy entries but 0 decompressible points"));
  return {};
}

}  // namespace zavo::convert
