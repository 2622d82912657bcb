#include "convert/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <vector>

#include "base/destination.hpp"
#include "base/scratch_file.hpp"
#include "convert/copc_stage.hpp"
#include "copc/scratch_output.hpp"
#include "crs/crs_records.hpp"
#include "crs/projection.hpp"
#include "las/file_io.hpp"
#include "las/reader.hpp"
#include "las/writer.hpp"

namespace zavo::convert {
namespace {

constexpr std::string_view kConverting = "converting";
constexpr double kBoundsTolerance = 1e-6;
constexpr std::size_t kTransformBatch = 4096;
const std::string kCancelled = "Conversion cancelled";

using Outcome = base::JobResult<std::string>;

std::unexpected<base::JobFailure> failure(std::string message) {
  return base::job_failed(std::move(message));
}

// Running minimum and maximum; a NaN never replaces a number.
struct Extent {
  double min_x = std::numeric_limits<double>::max(), min_y = min_x, min_z = min_x;
  double max_x = -std::numeric_limits<double>::max(), max_y = max_x, max_z = max_x;
  void fold(double x, double y, double z) {
    if (x < min_x) min_x = x;
    if (y < min_y) min_y = y;
    if (z < min_z) min_z = z;
    if (x > max_x) max_x = x;
    if (y > max_y) max_y = y;
    if (z > max_z) max_z = z;
  }
};

// Running minimum and maximum of records' raw integer coordinates. A transform (n x scale + offset, each
// step rounded) never reverses the order of two integers on an axis with a positive scale and always does
// with a negative one, so the extreme integers give exactly the extreme coordinates: the bounds scan needs
// no decoded point.
struct RawExtent {
  static constexpr std::int32_t kLeast = std::numeric_limits<std::int32_t>::min();
  static constexpr std::int32_t kMost = std::numeric_limits<std::int32_t>::max();
  std::array<std::int32_t, 3> min{kMost, kMost, kMost}, max{kLeast, kLeast, kLeast};
  void fold(const std::uint8_t* record) {
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const auto n = io::load_le<std::int32_t>(record + 4 * axis);
      min[axis] = std::min(min[axis], n);
      max[axis] = std::max(max[axis], n);
    }
  }
  // The extent of the coordinates, for at least one folded record.
  Extent coordinates(const las::Transforms& t) const {
    auto axis = [&](std::size_t i, const las::Transform& tr, double& lo, double& hi) {
      lo = tr.direct(min[i]), hi = tr.direct(max[i]);
      if (hi < lo) std::swap(lo, hi);
    };
    Extent e;
    axis(0, t.x, e.min_x, e.max_x);
    axis(1, t.y, e.min_y, e.max_y);
    axis(2, t.z, e.min_z, e.max_z);
    return e;
  }
};

// Emits a loop's progress every `interval` items.
class LoopProgress {
 public:
  LoopProgress(const ConversionJob& job, std::uint64_t interval, std::uint32_t base, std::uint32_t span,
               std::uint32_t cap, std::uint64_t total, std::string message)
      : job_(job),
        interval_(interval),
        base_(base),
        span_(span),
        cap_(cap),
        total_(total),
        message_(std::move(message)) {}

  void count(std::uint64_t done) {
    if (done - last_ < interval_) return;
    last_ = done;
    emit_conversion_progress(job_.app_handle, job_.event_file,
                             stage_percent(done, total_, base_, span_, cap_), done, total_, kConverting,
                             message_);
  }

 private:
  const ConversionJob& job_;
  std::uint64_t interval_, last_ = 0;
  std::uint32_t base_, span_, cap_;
  std::uint64_t total_;
  std::string message_;
};

// The temporary LAZ file in the output's folder: unnamed where the file system allows (opened again through
// its /proc path, so it is written LAZ-compressed as asked), else a name of its own, so that it never
// replaces or removes a file that was there (the input among them). It goes on every way out.
std::expected<base::ScratchFile, std::string> create_temp(const base::Destination& output) {
  auto temp = base::ScratchFile::create(output, ".tmp.laz");
  if (!temp) return std::unexpected(fmt::format("Failed to create temp file: {}", temp.error()));
  return temp;
}

// Moves batches of points between two systems, in the files' own units (degrees for geographic ones).
class Reprojector {
 public:
  explicit Reprojector(std::optional<crs::Transformer> transformer) : transformer_(std::move(transformer)) {}

  // Transforms coordinates in place; ok[i] tells whether coords[i] moved.
  void run(std::vector<crs::Point3>& coords, std::vector<std::uint8_t>& ok) {
    ok.assign(coords.size(), 0);
    if (!transformer_) return;  // no operation between the two systems: every point fails
    transformer_->transform_many(coords, ok);
  }

  // Transforms x, y and z of every point in place; ok[i] tells whether points[i] moved.
  void run(std::vector<las::LasPoint>& points, std::vector<std::uint8_t>& ok) {
    coords_.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) coords_[i] = {points[i].x, points[i].y, points[i].z};
    run(coords_, ok);
    if (!transformer_) return;
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (!ok[i]) continue;
      points[i].x = coords_[i].x;
      points[i].y = coords_[i].y;
      points[i].z = coords_[i].z;
    }
  }

 private:
  std::optional<crs::Transformer> transformer_;
  std::vector<crs::Point3> coords_;
};

struct Job {
  const ConversionJob& job;
  const base::Destination& destination;  // where the output goes, decided as the job started
  las::LasReader& first;  // open from the start to the end of the job
  const las::LasHeader& header;
  std::uint64_t total;  // N, the header's count
  std::uint64_t interval;

  bool cancelled() const { return is_conversion_cancelled(job.cancel_key); }
  void emit(std::uint32_t percent, std::uint64_t done, std::uint64_t of, std::string message) const {
    emit_conversion_progress(job.app_handle, job.event_file, percent, done, of, kConverting,
                             std::move(message));
  }

  // Keeps the first read error of a loop; its reader ends there.
  static void note(std::optional<std::string>& first, const las::LasError& error) {
    if (!first) first = error.message;
  }
  // Reports the points the header announced that a loop could not read, once it ended at a read error.
  void warn_unread(std::uint32_t percent, const std::optional<std::string>& read_error,
                   std::uint64_t read) const {
    if (read_error) emit(percent, 0, 0, read_error_warning(total - std::min(total, read), *read_error));
  }

  Outcome direct_or_copy(const std::optional<std::string>& wkt);
  Outcome reproject(std::uint16_t source, std::uint16_t target, const std::optional<std::string>& wkt);
  Outcome stage_from_temp(const std::filesystem::path& temp, std::uint64_t count);
};

Outcome Job::direct_or_copy(const std::optional<std::string>& wkt) {
  emit(2, 0, total, "Scanning bounds...");
  LoopProgress progress(job, interval, 2, 10, 12, total, "Scanning bounds...");
  RawExtent raw;
  std::uint64_t n = 0;
  std::optional<std::string> read_error;
  while (auto item = first.next_raw()) {
    if (cancelled()) return base::job_cancelled(kCancelled);
    if (!*item) {
      note(read_error, item->error());
      continue;
    }
    ++n;
    raw.fold((*item)->data());
    progress.count(n);
  }
  warn_unread(12, read_error, n);
  if (n == 0) return failure("File contains no valid points");
  const Extent extent = raw.coordinates(header.transforms);

  const auto& b = header.bounds;
  auto below = [](double v, double bound) { return !(v >= bound - kBoundsTolerance); };
  auto above = [](double v, double bound) { return !(v <= bound + kBoundsTolerance); };
  const bool outside = below(extent.min_x, b.min.x) || below(extent.min_y, b.min.y) ||
                       below(extent.min_z, b.min.z) || above(extent.max_x, b.max.x) ||
                       above(extent.max_y, b.max.y) || above(extent.max_z, b.max.z);
  if (!outside && !wkt) {
    // Points up to the tolerance past the header's bounds count as inside, but the writer derives its root
    // cube from the bounds and would drop them: hand it bounds that hold every point.
    las::LasHeader stage_header = header;
    auto& sb = stage_header.bounds;
    sb.min = {std::min(sb.min.x, extent.min_x), std::min(sb.min.y, extent.min_y), std::min(sb.min.z, extent.min_z)};
    sb.max = {std::max(sb.max.x, extent.max_x), std::max(sb.max.y, extent.max_y), std::max(sb.max.z, extent.max_z)};
    return write_copc_and_verify(job.input_path, std::move(stage_header), n, job.output_path, destination,
                                 job.output_text, job.app_handle, job.event_file, job.cancel_key);
  }

  emit(13, 0, n, outside ? "Fixing bounds..." : "Updating CRS metadata...");
  las::LasHeader temp_header = header;
  if (wkt) {
    auto replaced = crs::header_with_wkt(header, *wkt);
    if (!replaced) return failure(std::move(replaced.error()));
    temp_header = std::move(*replaced);
  }
  auto third = las::LasReader::open(job.input_path);
  if (!third) return failure(fmt::format("Failed to reopen input: {}", third.error().message));
  {
    auto temp = create_temp(destination);  // outlives the writer: the file is closed before it goes
    if (!temp) return failure(std::move(temp.error()));
    auto writer = las::LasWriter::create(temp->path(), std::move(temp_header), las::Encoding::Laz);
    if (!writer) return failure(fmt::format("Failed to create temp file: {}", writer.error().message));
    std::uint64_t copied = 0;
    std::optional<std::string> copy_read_error;
    while (auto item = third->next()) {
      if (cancelled()) return base::job_cancelled(kCancelled);
      if (!*item) {
        note(copy_read_error, item->error());
        continue;
      }
      if (auto w = writer->write(**item); !w)
        return failure(fmt::format("Failed to write point: {}", w.error().message));
      ++copied;
    }
    if (auto closed = writer->close(); !closed) {
      return failure(fmt::format("Failed to close temp file: {}", closed.error().message));
    }
    warn_unread(13, copy_read_error, copied);
    return stage_from_temp(temp->path(), n);
  }
}

Outcome Job::stage_from_temp(const std::filesystem::path& temp, std::uint64_t count) {
  las::LasHeader temp_header;
  {
    auto reader = las::LasReader::open(temp);
    if (!reader) return failure(fmt::format("Failed to read temp: {}", reader.error().message));
    temp_header = reader->header();
  }
  return write_copc_and_verify(temp, std::move(temp_header), count, job.output_path, destination,
                               job.output_text, job.app_handle, job.event_file, job.cancel_key);
}

Outcome Job::reproject(std::uint16_t source, std::uint16_t target, const std::optional<std::string>& wkt) {
  auto from = crs::projection_for_epsg(source);
  if (!from) return failure(std::move(from.error()));
  auto to = crs::projection_for_epsg(target);
  if (!to) return failure(std::move(to.error()));
  auto make_reprojector = [&] {
    auto transformer = crs::Transformer::create(*from, *to, crs::AngleUnit::Degrees);
    return Reprojector(transformer ? std::optional<crs::Transformer>(std::move(*transformer)) : std::nullopt);
  };

  // Scan: count what transforms, and where it lands.
  emit(2, 0, total, "Scanning reprojected bounds...");
  Reprojector scan_reprojector = make_reprojector();
  LoopProgress scan_progress(job, interval, 2, 10, 12, total, "Scanning reprojected bounds...");
  Extent extent;
  std::uint64_t valid = 0, failed = 0;
  // The scan needs the coordinates only: they come straight from the records.
  std::vector<crs::Point3> coords;
  std::vector<std::uint8_t> ok;
  coords.reserve(kTransformBatch);
  auto scan_batch = [&] {
    scan_reprojector.run(coords, ok);
    for (std::size_t i = 0; i < coords.size(); ++i) {
      if (ok[i]) {
        ++valid;
        extent.fold(coords[i].x, coords[i].y, coords[i].z);
      } else {
        ++failed;
      }
      scan_progress.count(valid + failed);
    }
    coords.clear();
  };
  const las::Transforms& t = header.transforms;
  std::optional<std::string> read_error;
  while (auto item = first.next_raw()) {
    if (cancelled()) return base::job_cancelled(kCancelled);
    if (!*item) {
      note(read_error, item->error());
      continue;
    }
    const std::uint8_t* r = (*item)->data();
    coords.push_back({t.x.direct(io::load_le<std::int32_t>(r)), t.y.direct(io::load_le<std::int32_t>(r + 4)),
                      t.z.direct(io::load_le<std::int32_t>(r + 8))});
    if (coords.size() == kTransformBatch) scan_batch();
  }
  scan_batch();
  warn_unread(12, read_error, valid + failed);
  if (valid == 0) return failure("No valid points after reprojection");

  emit(13, 0, valid, "Reprojecting points...");

  las::LasHeader reprojected_header;
  {
    auto raw = header.to_raw();
    if (!raw) return failure(raw.error().message);
    auto builder = las::HeaderBuilder::from_raw(*raw);
    if (!builder) return failure(builder.error().message);
    builder->header.vlrs = header.vlrs;
    builder->header.evlrs = header.evlrs;
    builder->header.point_format = header.point_format;
    const bool degrees = to->is_geographic();
    builder->header.transforms.x = {degrees ? degree_scale(extent.min_x, extent.max_x) : 0.001,
                                    std::floor(extent.min_x)};
    builder->header.transforms.y = {degrees ? degree_scale(extent.min_y, extent.max_y) : 0.001,
                                    std::floor(extent.min_y)};
    builder->header.transforms.z = {0.001, std::floor(extent.min_z)};
    if (wkt) {
      crs::remove_projection_vlrs(builder->header.vlrs);
      crs::remove_projection_vlrs(builder->header.evlrs);
      builder->header.vlrs.push_back(crs::wkt_vlr(*wkt));
    }
    auto built = builder->build();
    if (!built) return failure(built.error().message);
    reprojected_header = std::move(*built);
  }

  auto third = las::LasReader::open(job.input_path);
  if (!third) return failure(fmt::format("Failed to reopen input: {}", third.error().message));
  std::uint64_t written = 0;
  {
    auto temp = create_temp(destination);
    if (!temp) return failure(std::move(temp.error()));
    auto writer = las::LasWriter::create(temp->path(), std::move(reprojected_header), las::Encoding::Laz);
    if (!writer) return failure(fmt::format("Failed to create temp file: {}", writer.error().message));
    Reprojector copy_reprojector = make_reprojector();
    LoopProgress copy_progress(job, interval, 13, 80, 93, valid, "Reprojecting points...");
    std::optional<std::string> write_error;
    std::vector<las::LasPoint> batch;
    batch.reserve(kTransformBatch);
    auto copy_batch = [&] {
      copy_reprojector.run(batch, ok);
      for (std::size_t i = 0; i < batch.size() && !write_error; ++i) {
        if (!ok[i]) continue;
        if (auto w = writer->write(batch[i]); !w) {
          write_error = fmt::format("Failed to write point: {}", w.error().message);
          break;
        }
        ++written;
        copy_progress.count(written);
      }
      batch.clear();
    };
    std::uint64_t read = 0;
    std::optional<std::string> copy_read_error;
    while (auto item = third->next()) {
      if (cancelled()) return base::job_cancelled(kCancelled);
      if (!*item) {
        note(copy_read_error, item->error());
        continue;
      }
      ++read;
      batch.push_back(std::move(**item));
      if (batch.size() == kTransformBatch) copy_batch();
      if (write_error) return failure(std::move(*write_error));
    }
    copy_batch();
    if (write_error) return failure(std::move(*write_error));
    if (auto closed = writer->close(); !closed) {
      return failure(fmt::format("Failed to close temp file: {}", closed.error().message));
    }
    warn_unread(93, copy_read_error, read);
    if (failed != 0) emit(93, 0, 0, fmt::format("Warning: {} points skipped (transform error)", failed));
    return stage_from_temp(temp->path(), written);
  }
}

}  // namespace

double degree_scale(double min, double max) {
  const double offset = std::floor(min);
  for (double scale : {1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3}) {
    if ((max - offset) / scale < 2147483647.0 && (min - offset) / scale > -2147483648.0) return scale;
  }
  return 1e-3;
}

std::expected<OutputCrs, std::string> resolve_output_crs(const CrsOptions& options,
                                                         const las::LasHeader& input) {
  const auto& [s, t, v] = options;
  OutputCrs out;
  // A horizontal system given as the vertical one would label the heights in its own unit (degrees for a
  // geographic one).
  std::optional<crs::CrsDefinition> vertical = v ? crs::lookup_epsg_definition(*v) : std::nullopt;
  if (vertical && !vertical->wkt.starts_with("VERT_CS[")) {
    return std::unexpected(fmt::format(
        "Vertical EPSG code {} is not a vertical coordinate system: it names {}", *v, vertical->name));
  }
  if (t) {
    out.source_epsg = s ? s : crs::detect_epsg(input);
    if (!out.source_epsg) {
      return std::unexpected(std::string(
          "Target EPSG set but source CRS could not be detected. Please specify the source EPSG code."));
    }
    out.reproject = *out.source_epsg != *t;
  }
  const auto h = t ? t : s;
  if (!h) {
    if (!vertical) return out;
    if (auto horizontal_wkt = crs::find_wkt_text(input)) {
      auto name = crs::first_quoted_name(*horizontal_wkt).value_or("Horizontal");
      out.wkt = crs::compound_wkt(name, vertical->name, *horizontal_wkt, vertical->wkt);
      return out;
    }
    // Without a WKT record the horizontal system may still be given, by GeoTIFF keys: keep it.
    const auto detected = crs::detect_epsg(input);
    const auto horizontal = detected ? crs::lookup_epsg_definition(*detected) : std::nullopt;
    out.wkt = horizontal ? crs::compound_wkt(horizontal->name, vertical->name, horizontal->wkt, vertical->wkt)
                         : vertical->wkt;
    return out;
  }
  auto horizontal = crs::lookup_epsg_definition(*h);
  if (!v) {
    if (horizontal) out.wkt = horizontal->wkt;
    return out;
  }
  if (horizontal && vertical)
    out.wkt = crs::compound_wkt(horizontal->name, vertical->name, horizontal->wkt, vertical->wkt);
  return out;
}

base::JobResult<std::string> run_conversion(const ConversionJob& job) {
  auto first = las::LasReader::open(job.input_path);
  if (!first) return failure(fmt::format("Failed to open input file: {}", first.error().message));
  const las::LasHeader header = first->header();
  const std::uint64_t total = header.number_of_points;
  if (total == 0) return failure("File contains no points");
  {
    auto second = las::LasReader::open(job.input_path);
    if (!second) return failure(second.error().message);
    if (crs::is_copc(second->header())) return failure("File is already in COPC format");
  }
  auto resolved = resolve_output_crs(job.crs, header);
  if (!resolved) return failure(std::move(resolved.error()));
  // Where the output goes is decided once, here: every later step works in the folder found now. The input
  // is never overwritten: the output may not be the input itself, now or when it is put in place
  // (temporary files never take a name that was there). An output the job could not write is refused now,
  // before the points are read.
  auto destination = base::Destination::decide(job.output_path, first->file_identity());
  if (!destination) return failure(fmt::format("Failed to create output file: {}", destination.error()));
  if (destination->holds_kept())
    return failure(fmt::format("Output file would overwrite the input file: {}", job.output_text));
  if (auto allowed = copc::ScratchOutput::check(job.output_path, *destination); !allowed)
    return failure(fmt::format("Failed to create output file: {}", allowed.error().message));

  Job run{job, *destination, *first, header, total, std::max<std::uint64_t>(1000, total / 100)};
  if (resolved->reproject) return run.reproject(*resolved->source_epsg, *job.crs.target_epsg, resolved->wkt);
  return run.direct_or_copy(resolved->wkt);
}

}  // namespace zavo::convert
