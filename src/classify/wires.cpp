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

namespace {

// saturate_i64(std::floor(v)) without the library call on the usual path (every point is looked up).
std::int64_t floor_cell(double v) {
  if (v > -4611686018427387904.0 && v < 4611686018427387904.0) {
    const auto n = static_cast<std::int64_t>(v);
    return n - (static_cast<double>(n) > v);
  }
  return saturate_i64(std::floor(v));
}

}  // namespace

WireIndex::Cell WireIndex::cell_of(double x, double y) const {
  return {floor_cell(x / cell_size_), floor_cell(y / cell_size_)};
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
  index.make_grid();
  return index;
}

std::span<const std::uint32_t> WireIndex::candidates(double x, double y) const {
  if (!grid_.empty()) {
    const Cell c = cell_of(x, y);
    // Unsigned, so that a cell before the grid's first wraps past its end.
    const auto gx = static_cast<std::uint64_t>(c.x) - static_cast<std::uint64_t>(grid_low_.x);
    const auto gy = static_cast<std::uint64_t>(c.y) - static_cast<std::uint64_t>(grid_low_.y);
    if (gx >= static_cast<std::uint64_t>(grid_width_) || gy >= static_cast<std::uint64_t>(grid_height_))
      return {};
    const std::uint32_t at = grid_[gy * static_cast<std::uint64_t>(grid_width_) + gx];
    if (at == 0) return {};
    return lists_[at - 1];
  }
  if (cells_.empty()) return {};
  auto it = cells_.find(cell_of(x, y));
  if (it == cells_.end()) return {};
  return it->second;
}

void WireIndex::make_grid() {
  if (cells_.empty()) return;
  // Over the cells that hold segments: a lookup anywhere else finds none.
  std::int64_t x0 = std::numeric_limits<std::int64_t>::max(), y0 = x0;
  std::int64_t x1 = std::numeric_limits<std::int64_t>::min(), y1 = x1;
  for (const auto& [cell, list] : cells_)
    x0 = std::min(x0, cell.x), y0 = std::min(y0, cell.y), x1 = std::max(x1, cell.x),
    y1 = std::max(y1, cell.y);
  // (Differences taken unsigned: saturated cells lie further apart than an int64_t can tell.)
  const std::uint64_t width = static_cast<std::uint64_t>(x1) - static_cast<std::uint64_t>(x0) + 1;
  const std::uint64_t height = static_cast<std::uint64_t>(y1) - static_cast<std::uint64_t>(y0) + 1;
  constexpr std::uint64_t kMostCells = std::uint64_t{1} << 22;  // 16 MB of grid
  if (width == 0 || height == 0 || width > kMostCells || height > kMostCells || width * height > kMostCells)
    return;
  grid_low_ = {x0, y0};
  grid_width_ = static_cast<std::int64_t>(width), grid_height_ = static_cast<std::int64_t>(height);
  grid_.assign(width * height, 0);
  lists_.reserve(cells_.size());
  for (auto& [cell, list] : cells_) {
    lists_.push_back(std::move(list));
    grid_[(static_cast<std::uint64_t>(cell.y) - static_cast<std::uint64_t>(y0)) * width +
          (static_cast<std::uint64_t>(cell.x) - static_cast<std::uint64_t>(x0))] =
        static_cast<std::uint32_t>(lists_.size());
  }
  cells_.clear();
}

}  // namespace zavo::classify
