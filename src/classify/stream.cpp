/*
 * Streams every input point through two threads and out to the consumer. A reading thread pulls
 * raw points, transcodes them into blocks of output-format records, and keeps each point's decoded
 * coordinates. A classifying thread takes those blocks in reading order, counts and reports each
 * point, and rewrites its class byte in place. The consumer then walks each block one record at a
 * time. A coarse bitmap over the pole keys' plan bounding box, built in the constructor, screens
 * points before any key set lookup. ShuffledClassifiedRecords feeds these records into a shuffle
 * buffer.
 */
#include "classify/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "classify/progress.hpp"
#include "classify/text.hpp"
#include "las/file_io.hpp"

namespace zavo::classify {

std::uint32_t streaming_percent(std::uint64_t processed, std::uint64_t total) {
  // A total of 0 gives infinity or NaN. NaN becomes 0, and infinity is capped and then clamped to
  // 95. For example, 50 of 100 gives trunc(35) + 25 = 60.
  double p = static_cast<double>(processed) / static_cast<double>(total) * 70.0;
  if (!(p > 0.0)) p = 0.0;  // negative or NaN
  p = std::trunc(std::min(p, 4294967295.0));
  return static_cast<std::uint32_t>(std::min(25.0 + p, 95.0));
}

namespace {

// The class code byte of formats 6 to 8.
constexpr std::size_t kClassOffset = 16;

}  // namespace

ClassifyingRecords::ClassifyingRecords(events::AppHandle app, std::string file, copc::PointIter points,
                                       ClassifyTargets targets, std::uint64_t interval, std::uint64_t total,
                                       const las::PointFormat& input_format, const las::PointFormat& format,
                                       const las::Transforms& transforms)
    : app_(std::move(app)),
      file_(std::move(file)),
      points_(std::move(points)),
      targets_(targets),
      interval_(interval),
      total_(total),
      input_format_(input_format),
      format_(format),
      transcoder_(input_format, targets.transforms, format, transforms),
      block_records_(std::max<std::size_t>(1, (std::size_t{64} << 10) / format.len())),
      read_([this] { return read_block(); }, 1, 8),
      classified_([this] { return classify_block(); }, 1, 4) {
  // With no pole keys `plan_` stays empty, and classify tests that before calling is_pole.
  if (targets_.poles.empty()) return;
  std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
  std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
  targets_.poles.each([&](const PointKey& k) {
    x0 = std::min(x0, k[0]), y0 = std::min(y0, k[1]), x1 = std::max(x1, k[0]), y1 = std::max(y1, k[1]);
  });
  // (Differences unsigned: keys may lie further apart than an int64_t can tell.)
  const std::uint64_t width = static_cast<std::uint64_t>(x1) - static_cast<std::uint64_t>(x0);
  const std::uint64_t height = static_cast<std::uint64_t>(y1) - static_cast<std::uint64_t>(y0);
  // The shift grows until each side has fewer than 2^18 cells and their product is at most 2^18
  // bits. For example, width 1,000,000 and height 100 stop at shift 5: 31,251 × 4 = 125,004 cells.
  constexpr std::uint64_t kMostCells = std::uint64_t{1} << 18;  // 32 kB
  while ((width >> plan_shift_) >= kMostCells || (height >> plan_shift_) >= kMostCells ||
         ((width >> plan_shift_) + 1) * ((height >> plan_shift_) + 1) > kMostCells)
    ++plan_shift_;
  plan_x_ = x0, plan_y_ = y0;
  plan_columns_ = (width >> plan_shift_) + 1, plan_rows_ = (height >> plan_shift_) + 1;
  // One bit per cell, row-major, rounded up to whole 64-bit words.
  plan_.assign((plan_columns_ * plan_rows_ + 63) / 64, 0);
  targets_.poles.each([&](const PointKey& k) {
    const std::uint64_t cell =
        ((static_cast<std::uint64_t>(k[1]) - static_cast<std::uint64_t>(y0)) >> plan_shift_) * plan_columns_ +
        ((static_cast<std::uint64_t>(k[0]) - static_cast<std::uint64_t>(x0)) >> plan_shift_);
    plan_[cell / 64] |= std::uint64_t{1} << (cell % 64);
  });
}

bool ClassifyingRecords::is_pole(const PointKey& key) const {
  // Unsigned subtraction wraps keys left of or below the origin to huge values, so the range check
  // below rejects them too.
  const std::uint64_t column =
      (static_cast<std::uint64_t>(key[0]) - static_cast<std::uint64_t>(plan_x_)) >> plan_shift_;
  const std::uint64_t row =
      (static_cast<std::uint64_t>(key[1]) - static_cast<std::uint64_t>(plan_y_)) >> plan_shift_;
  if (column >= plan_columns_ || row >= plan_rows_) return false;
  const std::uint64_t cell = row * plan_columns_ + column;
  // A set bit only says that some key shares the cell; the key set lookup settles it.
  return ((plan_[cell / 64] >> (cell % 64)) & 1) && targets_.poles.contains(key);
}

const std::optional<std::string>& ClassifyingRecords::failure() const {
  // A read thread failure is reported before a classify thread failure.
  return read_.failure() ? read_.failure() : classified_.failure();
}

void ClassifyingRecords::stop() {
  classified_.stop();
  read_.stop();
}

std::span<const std::uint8_t> ClassifyingRecords::next() {
  const std::size_t len = format_.len();
  // This is a loop because a block can carry no records: one whose very first point could not be
  // encoded.
  while (at_ == current_.records.size()) {
    auto block = classified_.next();
    if (!block) return {};
    current_ = std::move(*block);
    at_ = 0;
  }
  std::span<const std::uint8_t> record(current_.records.data() + at_, len);
  at_ += len;
  return record;
}

// On the reading thread.
std::optional<ClassifyingRecords::Block> ClassifyingRecords::read_block() {
  // After an end or an error, every later call returns nothing.
  if (read_ended_) return std::nullopt;
  const std::size_t len = format_.len();
  Block block;
  block.records.resize(block_records_ * len);
  block.xyz.reserve(3 * block_records_);
  std::size_t n = 0;
  const las::Transforms& t = targets_.transforms;
  while (n < block_records_) {
    auto item = points_.next_raw();
    // A null item is the end of the points; an error item records its error, and both end the
    // reading.
    if (!item || !*item) {
      if (item) read_error_ = std::move(item->error());
      read_ended_ = true;
      break;
    }
    const std::span<const std::uint8_t> raw = **item;
    if (auto done = transcoder_.transcode(raw, block.records.data() + n * len); !done) {
      block.encode_error = std::move(done.error().message);
      // The decoded point is kept so the classifying thread can still count and classify it.
      block.unencodable = las::decode_point(raw, input_format_, t);
      read_ended_ = true;
      break;
    }
    // The coordinates as the point decodes them.
    block.xyz.insert(block.xyz.end(), {t.x.direct(io::load_le<std::int32_t>(raw.data())),
                                       t.y.direct(io::load_le<std::int32_t>(raw.data() + 4)),
                                       t.z.direct(io::load_le<std::int32_t>(raw.data() + 8))});
    ++n;
  }
  block.records.resize(n * len);
  // An empty block still goes out when it carries the unencodable point.
  if (n == 0 && !block.unencodable) return std::nullopt;
  return block;
}

// On the classifying thread: the records' class codes, in reading order.
std::optional<ClassifyingRecords::Block> ClassifyingRecords::classify_block() {
  if (classify_ended_) return std::nullopt;
  auto block = read_.next();
  if (!block) {
    classify_ended_ = true;
    return std::nullopt;
  }
  const std::size_t len = format_.len();
  // The loop runs once per record, because `records` holds whole records of `len` bytes.
  for (std::size_t i = 0; i * len < block->records.size(); ++i) {
    const double x = block->xyz[3 * i], y = block->xyz[3 * i + 1], z = block->xyz[3 * i + 2];
    count_point(x, y, z);
    // This is the byte at kClassOffset in the output-format record; the class is rewritten in
    // place.
    std::uint8_t& code = block->records[i * len + kClassOffset];
    code = classify(x, y, z, code);
  }
  // The unencodable point was read after the block's records, so it is counted last.
  if (block->unencodable) {
    // Counted and classified as read; its record could not be made, which ends the stream.
    const las::LasPoint& point = *block->unencodable;
    count_point(point.x, point.y, point.z);
    (void)classify(point.x, point.y, point.z, point.classification);
    encode_error_ = std::move(block->encode_error);
    // Setting this ends the classified stream after the block is returned.
    classify_ended_ = true;
  }
  return block;
}

void ClassifyingRecords::count_point(double x, double y, double z) {
  ++processed_;
  // With an interval of 1,000,000 and a total of 2,500,000, reports come at 1M, 2M and 2.5M. An
  // interval of 0 reports only at the total.
  if (processed_ == total_ || (interval_ != 0 && processed_ % interval_ == 0)) report_progress();
  if (processed_ == 1) app_.diagnostic(fmt::format("[classify] First point coords: {}", point_text(x, y, z)));
}

void ClassifyingRecords::report_progress() {
  emit_classification_progress(
      app_, file_, streaming_percent(processed_, total_), "classifying",
      fmt::format("Classifying & writing: {}M / {}M points", fixed(static_cast<double>(processed_) / 1e6, 1),
                  fixed(static_cast<double>(total_) / 1e6, 1)));
}

// The class code of a point at (x, y, z) whose code is `class_code`. The overlap code 12 cannot be set as a
// class: such points become "created, never classified" (0).
std::uint8_t ClassifyingRecords::classify(double x, double y, double z, std::uint8_t class_code) {
  auto set = [](std::uint8_t code) -> std::uint8_t { return code == 12 ? 0 : code; };
  // The pole class is set first; a matching wire segment below overrides it.
  if (!plan_.empty() && is_pole(point_key(x, y, z, targets_.transforms))) {
    class_code = set(targets_.pole_class);
    if (++pole_hits_ <= 3)
      app_.diagnostic(fmt::format("[classify] Pole hit #{}: {}", pole_hits_, point_text(x, y, z)));
  }
  // The first candidate that is inside its corridor polygon and strictly within its threshold in
  // 3D sets the code; later candidates are not looked at.
  for (std::uint32_t i : targets_.index.candidates(x, y)) {
    const WireSegment& s = targets_.segments[i];
    if (!point_in_polygon(x, y, targets_.index.corridor(targets_.segments, i)) ||
        !(point_segment_distance(s.start, s.end, {x, y, z}) < s.threshold))
      continue;
    class_code = set(s.class_code);
    if (++wire_hits_ <= 3) {
      app_.diagnostic(fmt::format("[classify] Wire hit #{} (class {}): {}", wire_hits_, s.class_code,
                                  point_text(x, y, z)));
    }
    break;
  }
  // count_point has already incremented `processed_`, so this fires on the last point.
  if (processed_ == total_) {
    app_.diagnostic(
        fmt::format("[classify] Phase 2 complete: {} pole hits, {} wire hits out of {} total points",
                    pole_hits_, wire_hits_, total_));
  }
  return class_code;
}

bool ShuffledClassifiedRecords::next(std::uint8_t* out) {
  // The callback copies one classified record into the slot the buffer offers. An empty record
  // ends the filling, and when that end came from a read or encode error the buffer is stopped
  // too.
  return buffer_.next(
      [this](std::uint8_t* into) {
        const auto record = records_.next();
        if (record.empty()) {
          if (records_.ended_early()) buffer_.stop();
          return false;
        }
        std::memcpy(into, record.data(), record.size());
        return true;
      },
      out);
}

}  // namespace zavo::classify
