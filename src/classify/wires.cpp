#include "classify/wires.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zavo::classify {

std::vector<WireSegment> build_wire_segments(const std::vector<Polyline>& polylines, std::uint8_t class_code,
                                             double threshold) {
  std::vector<WireSegment> segments;
  for (const Polyline& line : polylines) {
    for (std::size_t i = 1; i < line.size(); ++i) {
      const Vertex& a = line[i - 1];
      const Vertex& b = line[i];
      segments.push_back({{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, threshold, class_code});
    }
  }
  return segments;
}

std::size_t WireIndex::CellHash::operator()(const Cell& c) const noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<std::uint64_t>(c.y) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

WireIndex::Cell WireIndex::cell_of(double x, double y) const {
  return {saturate_i64(std::floor(x / cell_size_)), saturate_i64(std::floor(y / cell_size_))};
}

namespace {

std::int64_t plus(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
  return sum;
}

bool finite(const Point3& p) {
  return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// The x extent, widened by r, of the part of the segment a-b whose y lies in [y_low, y_high].
std::pair<double, double> x_extent_in_band(const Point3& a, const Point3& b, double y_low, double y_high,
                                           double r) {
  double x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
  const double dy = b.y - a.y;
  if (dy != 0.0) {
    double t0 = (y_low - a.y) / dy, t1 = (y_high - a.y) / dy;
    if (t0 > t1) std::swap(t0, t1);
    t0 = std::clamp(t0, 0.0, 1.0);
    t1 = std::clamp(t1, 0.0, 1.0);
    const double xa = a.x + t0 * (b.x - a.x), xb = a.x + t1 * (b.x - a.x);
    x0 = std::min(xa, xb);
    x1 = std::max(xa, xb);
  }
  return {x0 - r, x1 + r};
}

}  // namespace

WireIndex WireIndex::build(std::span<const WireSegment> segments, double cell_size, const PlanBox& area) {
  WireIndex index;
  if (cell_size <= 0.0) return index;  // a NaN cell size does not stop here
  index.cell_size_ = cell_size;
  // The corridor lies within the segment widened by threshold x sqrt(2) in every direction; a cell more on
  // each side covers any rounding in the bands.
  const Cell area_low = index.cell_of(area.min_x, area.min_y);
  const Cell area_high = index.cell_of(area.max_x, area.max_y);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const WireSegment& s = segments[i];
    if (!(s.threshold > 0.0) || !finite(s.start) || !finite(s.end)) continue;
    const double r = s.threshold * 1.5;
    const Cell low = index.cell_of(std::min(s.start.x, s.end.x) - s.threshold,
                                   std::min(s.start.y, s.end.y) - s.threshold);
    const Cell high = index.cell_of(std::max(s.start.x, s.end.x) + s.threshold,
                                    std::max(s.start.y, s.end.y) + s.threshold);
    const std::int64_t y_first = std::max(low.y, plus(area_low.y, -1));
    const std::int64_t y_last = std::min(high.y, plus(area_high.y, 1));
    for (std::int64_t cy = y_first; cy <= y_last; cy = plus(cy, 1)) {
      const double band_low = static_cast<double>(cy) * cell_size - r;
      const double band_high = static_cast<double>(cy + 1) * cell_size + r;
      const auto [x_low, x_high] = x_extent_in_band(s.start, s.end, band_low, band_high, r);
      const std::int64_t x_first = std::max({low.x, plus(area_low.x, -1), plus(index.cell_of(x_low, 0).x, -1)});
      const std::int64_t x_last = std::min({high.x, plus(area_high.x, 1), plus(index.cell_of(x_high, 0).x, 1)});
      for (std::int64_t cx = x_first; cx <= x_last; cx = plus(cx, 1)) {
        index.cells_[Cell{cx, cy}].push_back(static_cast<std::uint32_t>(i));
        if (cx == x_last) break;  // the last cell may be the largest integer
      }
      if (cy == y_last) break;
    }
  }
  return index;
}

std::span<const std::uint32_t> WireIndex::candidates(double x, double y) const {
  if (cells_.empty()) return {};
  auto it = cells_.find(cell_of(x, y));
  if (it == cells_.end()) return {};
  return it->second;
}

}  // namespace zavo::classify
