#include "classify/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include "base/blocks_ahead.hpp"
#include "base/destination.hpp"
#include "base/paths.hpp"
#include "classify/distances.hpp"
#include "classify/poles.hpp"
#include "classify/progress.hpp"
#include "classify/stream.hpp"
#include "classify/text.hpp"
#include "classify/wires.hpp"
#include "copc/reader.hpp"
#include "copc/scratch_output.hpp"
#include "copc/writer.hpp"
#include "crs/crs_records.hpp"
#include "crs/detector.hpp"
#include "crs/epsg_table.hpp"

namespace zavo::classify {
namespace {

constexpr std::string_view kClassifying = "classifying";
constexpr std::string_view kWgs84 = "+proj=longlat +datum=WGS84 +no_defs";

using Outcome = base::JobResult<std::string>;

std::unexpected<base::JobFailure> failure(std::string message) {
  return base::job_failed(std::move(message));
}

// The plan area whose points the writer can keep: the root cube it derives from the header's bounds (a cube
// of the largest extent around their centre), with a margin for its rounding.
PlanBox plan_area(const las::Bounds3& b, double cell) {
  const double half = std::max({b.max.x - b.min.x, b.max.y - b.min.y, b.max.z - b.min.z}) / 2 * 1.01 + cell;
  const double cx = (b.min.x + b.max.x) / 2, cy = (b.min.y + b.max.y) / 2;
  if (!std::isfinite(half) || !std::isfinite(cx) || !std::isfinite(cy)) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    return {-inf, -inf, inf, inf};
  }
  return {cx - half, cy - half, cx + half, cy + half};
}

// The NaN-ignoring maximum.
double largest(std::initializer_list<double> values) {
  double out = std::numeric_limits<double>::quiet_NaN();
  for (double v : values) out = std::fmax(out, v);
  return out;
}

// The request's feature lists in the order they are moved into the file's system.
std::array<std::vector<Polyline>*, 8> feature_lists(ClassifyInput& r) {
  return {&r.poles,     &r.primary_wires, &r.secondary_wires, &r.telecom_wires, &r.underbuilt_wires,
          &r.guy_wires, &r.service_wires, &r.crossarms};
}

// Vertices moved, and polylines made into segments, between two looks at the cancel flag (a request may
// hold millions).
constexpr std::size_t kVerticesPerCancelCheck = 4096;
constexpr std::size_t kPolylinesPerCancelCheck = 4096;

// The reader the stream reads the file with. It opens as soon as the poles are done, and its workers start
// decoding the file's first nodes (the largest) while the job's thread builds the wire index and the writer;
// a failure to open it is reported where the stream begins.
struct StreamSource {
  std::optional<copc::CopcReader> reader;
  std::optional<copc::PointIter> points;  // borrows *reader
  std::string error;

  static StreamSource open(const std::string& path) {
    StreamSource s;
    auto reader = copc::CopcReader::open(path);
    if (!reader) {
      s.error = fmt::format("Failed to reopen COPC file: {}", reader.error().message);
      return s;
    }
    s.reader.emplace(std::move(*reader));
    auto points = s.reader->points(copc::LodSelection::all(), copc::BoundsSelection::all());
    if (!points) {
      s.error = fmt::format("Failed to create point iterator: {}", points.error().message);
      return s;
    }
    s.points.emplace(std::move(*points));
    s.points->start_decoding();
    return s;
  }
};

class Job {
 public:
  Job(const events::AppHandle& app, ClassifyInput input, const std::string& cancel_key)
      : app_(app), input_(std::move(input)), cancel_key_(cancel_key) {}

  Outcome run();

 private:
  void emit(std::uint32_t percent, std::string message) const {
    emit_classification_progress(app_, input_.input_path, percent, kClassifying, std::move(message));
  }
  // Once a look at the flag found a cancel, the job stays cancelled: a part that stopped on it (the index,
  // the writer) is never taken for complete, even if the flag is reset meanwhile.
  bool cancelled() const {
    if (!cancel_seen_.load(std::memory_order_relaxed) && is_classification_cancelled(cancel_key_))
      cancel_seen_.store(true, std::memory_order_relaxed);
    return cancel_seen_.load(std::memory_order_relaxed);
  }
  base::JobResult<std::string> job_cancelled() const {
    return base::job_cancelled("Classification cancelled");
  }
  base::JobResult<void> transform_all(crs::Transformer* transformer, double units_per_meter);
  // Nothing when the job was cancelled meanwhile.
  std::optional<std::vector<WireSegment>> take_wire_segments(const ClassifyDistances& d);
  Outcome stream_and_write(const PoleKeySet& poles, const ClassifyDistances& d, std::uint64_t total,
                           const las::Bounds3& bounds, const base::Destination& destination);

  const events::AppHandle& app_;
  // The request. Its feature lists are moved into the file's coordinate system in place; the wires and
  // crossarms give way to their segments once those are made.
  ClassifyInput input_;
  const std::string& cancel_key_;
  mutable std::atomic<bool> cancel_seen_{false};
};

base::JobResult<void> Job::transform_all(crs::Transformer* transformer, double units_per_meter) {
  for (std::vector<Polyline>* list : feature_lists(input_)) {
    // Without an operation the lists hold no vertex (see run): nothing to move.
    if (transformer != nullptr) {
      auto moved = transform_features(*list, *transformer, units_per_meter, [this] { return cancelled(); });
      if (!moved) return std::unexpected(std::move(moved.error()));
    }
    if (list == &input_.poles && !list->empty()) {
      app_.diagnostic(fmt::format("[classify] First pole (file CRS): {}",
                                  quoted_list_text(format_points(list->front()))));
    }
  }
  return {};
}

std::optional<std::vector<WireSegment>> Job::take_wire_segments(const ClassifyDistances& d) {
  ClassifyInput& f = input_;
  const ClassificationCodes& c = input_.classes;
  const std::tuple<std::vector<Polyline>&, std::uint8_t, double> kinds[] = {
      {f.crossarms, c.crossarms, d.crossarm_distance},
      {f.primary_wires, c.primary_wires, d.wire_distance},
      {f.secondary_wires, c.secondary_wires, d.wire_distance},
      {f.telecom_wires, c.telecom_wires, d.wire_distance},
      {f.underbuilt_wires, c.underbuilt_wires, d.wire_distance},
      {f.guy_wires, c.guy_wires, d.guy_distance},
      {f.service_wires, c.service_wires, d.wire_distance},
  };
  std::size_t count = 0;
  for (const auto& [lines, code, threshold] : kinds) count += count_wire_segments(lines);
  std::vector<WireSegment> segments;
  segments.reserve(count);
  for (const auto& [lines, code, threshold] : kinds) {
    // A few thousand polylines at a time, with a look at the cancel flag between.
    for (std::size_t at = 0; at < lines.size(); at += kPolylinesPerCancelCheck) {
      if (cancelled()) return std::nullopt;
      build_wire_segments(std::span(lines).subspan(at, std::min(kPolylinesPerCancelCheck, lines.size() - at)),
                          code, threshold, segments);
    }
    std::vector<Polyline>().swap(lines);  // not needed again
  }
  return segments;
}

Outcome Job::run() {
  const std::string& input_path = input_.input_path;
  if (!base::path_exists(input_path)) return failure(fmt::format("Input file not found: {}", input_path));
  emit(0, "Opening input file...");

  auto first = copc::CopcReader::open(input_path);
  if (!first) return failure(fmt::format("Failed to open COPC file: {}", first.error().message));
  const las::LasHeader header = first->header();
  const std::uint64_t total = header.number_of_points;
  if (total == 0) return failure("File contains no points");
  // Where the output goes is decided once, here, before any work: every later step works in the folder found
  // now. The output is never written over the input, now or when it is put in place (links included).
  auto destination = base::Destination::decide(input_.output_path, first->file_identity());
  if (!destination) return failure(fmt::format("Failed to create output file: {}", destination.error()));
  if (destination->holds_kept())
    return failure(fmt::format("Output file would overwrite the input file: {}", input_.output_path));
  emit(2, "Setting up coordinate projection...");

  auto source = crs::Projection::from_proj_string(kWgs84);
  if (!source) return failure(fmt::format("Failed to create source projection: {}", source.error()));
  auto code = crs::detect_horizontal_epsg(header);
  if (!code) return failure(fmt::format("Failed to parse CRS from file: {}", code.error().message()));
  const crs::EpsgEntry* entry = crs::find_epsg_entry(*code);
  if (entry == nullptr)
    return failure(fmt::format("EPSG:{} is not in the EPSG definition table", *code));
  // Distances are lengths in the file's unit: coordinates in angles have none (0.2 "degrees" is 20 km).
  if (!entry->angular_unit.empty()) {
    return failure(fmt::format(
        "Failed to parse CRS from file: classification needs a projected coordinate system; {} (EPSG:{}) "
        "measures in {}",
        crs::first_quoted_name(entry->wkt).value_or("the file's system"), *code, entry->angular_unit));
  }
  auto target = crs::Projection::from_proj_string(entry->proj_string);
  if (!target)
    return failure(fmt::format("Failed to create target projection for EPSG:{}: {}", *code, target.error()));
  auto units = units_per_meter_from_wkt(crs::find_wkt_text(header, crs::WktUserIds::Any));
  if (!units) return failure(fmt::format("Failed to parse CRS from file: {}", units.error()));
  const ClassifyDistances d = ClassifyDistances::in_units(*units);

  const auto& b = header.bounds;
  app_.diagnostic(fmt::format("[classify] File bounds: x=[{}, {}] y=[{}, {}] z=[{}, {}]", fixed(b.min.x, 2),
                              fixed(b.max.x, 2), fixed(b.min.y, 2), fixed(b.max.y, 2), fixed(b.min.z, 2),
                              fixed(b.max.z, 2)));
  app_.diagnostic(fmt::format("[classify] units_per_meter={}, pole_distance={}, wire_distance={}",
                              fixed(d.units_per_meter, 6), fixed(d.pole_distance, 4), fixed(d.wire_distance, 4)));
  app_.diagnostic(fmt::format("[classify] Input: {} poles, {} primary wires, {} guy wires, {} crossarms",
                              input_.poles.size(), input_.primary_wires.size(), input_.guy_wires.size(),
                              input_.crossarms.size()));
  if (!input_.poles.empty())
    app_.diagnostic(fmt::format("[classify] First pole (EPSG:4979): {}", vertex_list_text(input_.poles.front())));
  emit(5, "Transforming feature coordinates...");

  // The operation between the two systems is made once; only a vertex to move can fail for want of it.
  auto transformer = crs::Transformer::create(*source, *target, crs::AngleUnit::Degrees);
  if (!transformer) {
    for (const std::vector<Polyline>* list : feature_lists(input_)) {
      for (const Polyline& line : *list)
        if (!line.empty()) return failure(fmt::format("Projection transform failed: {}", transformer.error()));
    }
  }
  if (auto moved = transform_all(transformer ? &*transformer : nullptr, d.units_per_meter); !moved)
    return std::unexpected(std::move(moved.error()));
  if (cancelled()) return job_cancelled();
  emit(8, "Phase 1: Classifying poles...");

  PoleKeySet poles;
  if (!input_.poles.empty()) {
    auto open = [this] { return copc::CopcReader::open(input_.input_path); };
    auto found =
        classify_poles(open, input_.input_path, input_.poles, d, header.transforms, cancel_key_, app_);
    if (!found) return std::unexpected(std::move(found.error()));
    poles = std::move(*found);
  }
  app_.diagnostic(fmt::format("[classify] Phase 1 complete: {} pole points in HashSet", poles.size()));
  emit(20, fmt::format("Phase 1 complete: {} pole points classified", poles.size()));
  if (cancelled()) return job_cancelled();
  return stream_and_write(poles, d, total, b, *destination);
}

Outcome Job::stream_and_write(const PoleKeySet& poles, const ClassifyDistances& d, std::uint64_t total,
                              const las::Bounds3& bounds, const base::Destination& destination) {
  StreamSource source = StreamSource::open(input_.input_path);
  emit(22, "Phase 2: Building wire index...");
  auto taken = take_wire_segments(d);
  if (!taken) return job_cancelled();
  const std::vector<WireSegment> segments = std::move(*taken);
  app_.diagnostic(fmt::format("[classify] Total wire/crossarm segments: {}", segments.size()));
  if (!segments.empty()) {
    const WireSegment& s = segments.front();
    app_.diagnostic(fmt::format("[classify] First segment: ({},{},{}) -> ({},{},{}), threshold={}",
                                fixed(s.start.x, 2), fixed(s.start.y, 2), fixed(s.start.z, 2), fixed(s.end.x, 2),
                                fixed(s.end.y, 2), fixed(s.end.z, 2), fixed(s.threshold, 4)));
  }
  const double cell = 2 * largest({d.crossarm_distance, d.wire_distance, d.guy_distance});
  const WireIndex index =
      WireIndex::build(segments, cell, plan_area(bounds, cell), [this] { return cancelled(); });
  if (!index.complete() || cancelled()) return job_cancelled();
  emit(25, fmt::format("Phase 2: Streaming {} points...", total));

  if (!source.points) return failure(std::move(source.error));
  las::LasHeader header = source.reader->header();

  const std::uint64_t interval = std::min(total, std::max<std::uint64_t>(total / 100, 50'000));
  const las::Transforms input_transforms = header.transforms;
  const las::PointFormat input_format = header.point_format;

  // The file is written aside and moved onto the output only once it is complete.
  auto scratch = copc::ScratchOutput::create(input_.output_path, destination);
  if (!scratch) return failure(fmt::format("Failed to create output file: {}", scratch.error().message));
  auto writer = scratch->writer(std::move(header));
  if (!writer) return failure(fmt::format("Failed to create output file: {}", writer.error().message));
  // A cancel stops the writer where it is, placing or compressing; the unfinished file goes with the scratch.
  writer->set_stop([this] { return cancelled(); });
  // Reading, classifying and shuffling run on threads of their own, handing records on in blocks, so that
  // this one only places points.
  ClassifyingRecords records(app_, input_.input_path, std::move(*source.points),
                             {poles, input_.classes.poles, segments, index, input_transforms}, interval,
                             total, input_format, writer->header().point_format, writer->header().transforms);
  ShuffledClassifiedRecords shuffled(records,
                                     static_cast<std::size_t>(std::min<std::uint64_t>(total, 100'000)));
  base::BlocksAhead ahead(shuffled);
  auto written = writer->write_records([&ahead] { return ahead.next(); },
                                       static_cast<std::int32_t>(static_cast<std::uint32_t>(total)));
  ahead.stop();
  records.stop();

  if (cancelled()) return job_cancelled();
  if (const auto& error = records.read_error())
    return failure(fmt::format("Failed to read COPC file: {}", error->message));
  for (const auto* error : {&records.failure(), &ahead.failure()})
    if (*error) return failure(fmt::format("Classification failed: {}", **error));
  if (const auto& error = records.encode_error())
    return failure(fmt::format("Classification write failed: {}", *error));
  if (!written) {
    if (!written.error().only_points_outside_skipped())
      return failure(fmt::format("Classification write failed: {}", written.error().message));
    emit(96, "Warning: some boundary points were skipped");
  }
  if (auto saved = scratch->commit(); !saved)
    return failure(fmt::format("Failed to save output file: {}", saved.error()));
  emit_classification_progress(app_, input_.input_path, 100, "done",
                               fmt::format("Classification complete: {}", input_.output_path));
  return input_.output_path;
}

}  // namespace

base::JobResult<void> transform_features(std::vector<Polyline>& polylines, crs::Transformer& transformer,
                                         double units_per_meter, const std::function<bool()>& cancelled) {
  std::size_t moved = 0;
  for (Polyline& line : polylines) {
    for (Vertex& v : line) {
      if (++moved % kVerticesPerCancelCheck == 0 && cancelled && cancelled())
        return base::job_cancelled("Classification cancelled");
      crs::Point3 p{v[0], v[1], v[2]};
      if (auto done = transformer.transform(p); !done)
        return base::job_failed(fmt::format("Projection transform failed: {}", done.error()));
      v = {p.x, p.y, p.z * units_per_meter};
    }
  }
  return {};
}

base::JobResult<std::string> run_classification(const events::AppHandle& app, ClassifyInput input,
                                                const std::string& cancel_key) {
  return Job(app, std::move(input), cancel_key).run();
}

}  // namespace zavo::classify
