#include "classify/stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "classify/progress.hpp"
#include "classify/text.hpp"

namespace zavo::classify {

std::uint32_t streaming_percent(std::uint64_t processed, std::uint64_t total) {
  double p = static_cast<double>(processed) / static_cast<double>(total) * 70.0;
  if (!(p > 0.0)) p = 0.0;  // negative or NaN
  p = std::trunc(std::min(p, 4294967295.0));
  return static_cast<std::uint32_t>(std::min(25.0 + p, 95.0));
}

ClassifyingPoints::ClassifyingPoints(events::AppHandle app, std::string file, copc::PointIter points,
                                     ClassifyTargets targets, std::uint64_t interval, std::uint64_t total)
    : app_(std::move(app)),
      file_(std::move(file)),
      points_(std::move(points)),
      targets_(targets),
      interval_(interval),
      total_(total) {}

std::optional<las::LasPoint> ClassifyingPoints::next() {
  if (ended_) return std::nullopt;
  auto item = points_.next();
  if (!item || !*item) {
    if (item) read_error_ = std::move(item->error());
    ended_ = true;
    return std::nullopt;
  }
  las::LasPoint& point = **item;
  ++processed_;
  if (processed_ == total_ || (interval_ != 0 && processed_ % interval_ == 0)) report_progress();
  if (processed_ == 1)
    app_.diagnostic(fmt::format("[classify] First point coords: {}", point_text(point.x, point.y, point.z)));
  classify(point);
  if (processed_ == total_) {
    app_.diagnostic(fmt::format("[classify] Phase 2 complete: {} pole hits, {} wire hits out of {} total points",
                                pole_hits_, wire_hits_, total_));
  }
  return std::move(point);
}

void ClassifyingPoints::report_progress() {
  emit_classification_progress(
      app_, file_, streaming_percent(processed_, total_), "classifying",
      fmt::format("Classifying & writing: {}M / {}M points", fixed(static_cast<double>(processed_) / 1e6, 1),
                  fixed(static_cast<double>(total_) / 1e6, 1)));
}

void ClassifyingPoints::classify(las::LasPoint& point) {
  const double x = point.x, y = point.y, z = point.z;
  if (!targets_.poles.empty() && targets_.poles.contains(point_key(x, y, z, targets_.transforms))) {
    set_class(point, targets_.pole_class);
    if (++pole_hits_ <= 3)
      app_.diagnostic(fmt::format("[classify] Pole hit #{}: {}", pole_hits_, point_text(x, y, z)));
  }
  for (std::uint32_t i : targets_.index.candidates(x, y)) {
    const WireSegment& s = targets_.segments[i];
    const Corridor corridor = segment_corridor(s.start.x, s.start.y, s.end.x, s.end.y, s.threshold);
    if (!point_in_polygon(x, y, corridor) || !(point_segment_distance(s.start, s.end, {x, y, z}) < s.threshold))
      continue;
    set_class(point, s.class_code);
    if (++wire_hits_ <= 3) {
      app_.diagnostic(
          fmt::format("[classify] Wire hit #{} (class {}): {}", wire_hits_, s.class_code, point_text(x, y, z)));
    }
    break;
  }
}

void ClassifyingPoints::set_class(las::LasPoint& point, std::uint8_t code) {
  // The overlap code 12 cannot be set as a class: such points become "created, never classified".
  if (!point.set_classification(code)) point.classification = 0;
}

}  // namespace zavo::classify
