#include "classify/wires.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace zavo::classify {

void build_wire_segments(std::span<const Polyline> polylines, std::uint8_t class_code, double threshold,
                         std::vector<WireSegment>& segments) {
  for (const Polyline& line : polylines) {
    for (std::size_t i = 1; i < line.size(); ++i) {
      const Vertex& a = line[i - 1];
      const Vertex& b = line[i];
      segments.push_back({{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, threshold, class_code});
    }
  }
}

std::size_t count_wire_segments(const std::vector<Polyline>& polylines) {
  std::size_t n = 0;
  for (const Polyline& line : polylines) n += line.empty() ? 0 : line.size() - 1;
  return n;
}

std::size_t WireIndex::CellHash::operator()(const Cell& c) const noexcept {
  std::uint64_t h = static_cast<std::uint64_t>(c.x) * 0x9E3779B97F4A7C15ULL;
  h ^= static_cast<std::uint64_t>(c.y) + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h ^ (h >> 29));
}

namespace {

using Cell = WireIndex::Cell;

// saturate_i64(std::floor(v)) without the library call on the usual path (every point is looked up).
std::int64_t floor_cell(double v) {
  if (v > -4611686018427387904.0 && v < 4611686018427387904.0) {
    const auto n = static_cast<std::int64_t>(v);
    return n - (static_cast<double>(n) > v);
  }
  return saturate_i64(std::floor(v));
}

Cell cell_at(double x, double y, double cell) {
  return {floor_cell(x / cell), floor_cell(y / cell)};
}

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

// The cells of `cell` size a segment is entered into, row by row: run(cy, x_first, x_last) for each row
// (ascending) with a cell to enter, until run answers false. The corridor lies within the segment widened by
// threshold x sqrt(2) in every direction; a cell more on each side covers any rounding in the bands. Cells
// outside the area (and one cell around it) are left out.
template <class Run>
void for_each_row(const WireSegment& s, double cell, const Cell& area_low, const Cell& area_high, Run&& run) {
  const double r = s.threshold * 1.5;
  const Cell low =
      cell_at(std::min(s.start.x, s.end.x) - s.threshold, std::min(s.start.y, s.end.y) - s.threshold, cell);
  const Cell high =
      cell_at(std::max(s.start.x, s.end.x) + s.threshold, std::max(s.start.y, s.end.y) + s.threshold, cell);
  const std::int64_t y_first = std::max(low.y, plus(area_low.y, -1));
  const std::int64_t y_last = std::min(high.y, plus(area_high.y, 1));
  for (std::int64_t cy = y_first; cy <= y_last; cy = plus(cy, 1)) {
    const double band_low = static_cast<double>(cy) * cell - r;
    const double band_high = static_cast<double>(cy + 1) * cell + r;
    const auto [x_low, x_high] = x_extent_in_band(s.start, s.end, band_low, band_high, r);
    const std::int64_t x_first = std::max({low.x, plus(area_low.x, -1), plus(cell_at(x_low, 0, cell).x, -1)});
    const std::int64_t x_last = std::min({high.x, plus(area_high.x, 1), plus(cell_at(x_high, 0, cell).x, 1)});
    if (x_first <= x_last && !run(cy, x_first, x_last)) return;
    if (cy == y_last) break;  // the last row may be the largest integer
  }
}

// Asks `stop` once every so many steps (rows of cells, segments).
class StopCheck {
 public:
  explicit StopCheck(const std::function<bool()>& stop) : stop_(stop) {}
  bool operator()() {
    if (!stop_ || ++steps_ % 4096 != 0) return stopped_;
    stopped_ = stopped_ || stop_();
    return stopped_;
  }
  bool stopped() const { return stopped_; }
  // Asks at once.
  bool now() {
    stopped_ = stopped_ || (stop_ && stop_());
    return stopped_;
  }

 private:
  const std::function<bool()>& stop_;
  std::uint64_t steps_ = 0;
  bool stopped_ = false;
};

// Resizes `v` to n elements a few megabytes at a time, asking about a stop between: filling fresh memory
// costs a page fault per page. False when stopped.
template <class T>
bool resize_checked(std::vector<T>& v, std::size_t n, const T& value, StopCheck& stopped) {
  constexpr std::size_t kStep = std::max<std::size_t>(1, (std::size_t{4} << 20) / sizeof(T));
  v.reserve(n);
  while (v.size() < n) {
    if (stopped.now()) return false;
    v.resize(std::min(n, v.size() + kStep), value);
  }
  return true;
}

using SegmentKey = std::array<std::uint64_t, 7>;

// The geometry of a segment, bit for bit: two segments with the same key hit the same points.
SegmentKey key_of(const WireSegment& s) {
  return {std::bit_cast<std::uint64_t>(s.start.x),  std::bit_cast<std::uint64_t>(s.start.y),
          std::bit_cast<std::uint64_t>(s.start.z),  std::bit_cast<std::uint64_t>(s.end.x),
          std::bit_cast<std::uint64_t>(s.end.y),    std::bit_cast<std::uint64_t>(s.end.z),
          std::bit_cast<std::uint64_t>(s.threshold)};
}

std::uint64_t hash_of(const SegmentKey& key) {
  std::uint64_t h = 0x243F6A8885A308D3ULL;
  for (std::uint64_t v : key) {
    h ^= v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    h *= 0xBF58476D1CE4E5B9ULL;
  }
  return h ^ (h >> 31);
}

// The segments worth entering, ascending: those that can hit something, each geometry once, at its first
// index (a later copy is never a point's first hit). Found through an open-addressing table of the first
// indices, each slot also holding its hash's top bits so that a segment is read again only for a match.
std::vector<std::uint32_t> segments_to_enter(std::span<const WireSegment> segments, StopCheck& stopped) {
  std::size_t capacity = 16;
  while (capacity < 2 * segments.size()) capacity *= 2;
  struct Slot {
    std::uint32_t index = 0, tag = 0;  // tag 0: empty
  };
  std::vector<Slot> table;
  if (!resize_checked(table, capacity, Slot{}, stopped)) return {};
  std::vector<std::uint32_t> entered;
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    if (stopped()) return {};
    const WireSegment& s = segments[i];
    if (!(s.threshold > 0.0 && finite(s.start) && finite(s.end))) continue;
    const SegmentKey key = key_of(s);
    const std::uint64_t h = hash_of(key);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1;
    bool copy = false;
    for (std::size_t at = h & (capacity - 1);; at = (at + 1) & (capacity - 1)) {
      Slot& slot = table[at];
      if (slot.tag == 0) {
        slot = {i, tag};
        break;
      }
      if (slot.tag == tag && key_of(segments[slot.index]) == key) {
        copy = true;
        break;
      }
    }
    if (!copy) entered.push_back(i);
  }
  return entered;
}

// Cells from `low` to `high` (unsigned: saturated cells lie further apart than an int64_t can tell; 0 when
// they span every integer).
std::uint64_t grid_extent(std::int64_t low, std::int64_t high) {
  return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) + 1;
}

// Whether a plain grid over the cells from `low` to `high` is small enough (16 MB of offsets at most).
bool grid_serves(const Cell& low, const Cell& high) {
  constexpr std::uint64_t kMostCells = std::uint64_t{1} << 22;
  const std::uint64_t width = grid_extent(low.x, high.x), height = grid_extent(low.y, high.y);
  return width != 0 && height != 0 && width <= kMostCells && height <= kMostCells &&
         width * height <= kMostCells;
}

}  // namespace

WireIndex::Cell WireIndex::cell_of(double x, double y) const {
  return cell_at(x, y, cell_size_);
}

WireIndex WireIndex::build(std::span<const WireSegment> segments, double cell_size, const PlanBox& area,
                           const std::function<bool()>& stop, std::size_t most_entries) {
  WireIndex index;
  if (cell_size <= 0.0) return index;  // a NaN cell size does not stop here
  StopCheck stopped(stop);
  auto incomplete = [] {
    WireIndex none;
    none.complete_ = false;
    return none;
  };
  const std::vector<std::uint32_t> entered = segments_to_enter(segments, stopped);
  if (stopped.stopped()) return incomplete();
  if (!resize_checked(index.shapes_, segments.size(), CorridorShape{}, stopped)) return incomplete();
  for (std::uint32_t i : entered) {
    if (stopped()) return incomplete();
    const WireSegment& s = segments[i];
    index.shapes_[i] = corridor_shape(s.start.x, s.start.y, s.end.x, s.end.y, s.threshold);
  }

  // How many entries the cells take, and which cells they span; cells twice as large while too many.
  double cell = cell_size;
  Cell area_low{}, area_high{}, low{}, high{};
  std::uint64_t total = 0;
  for (;;) {
    area_low = cell_at(area.min_x, area.min_y, cell);
    area_high = cell_at(area.max_x, area.max_y, cell);
    low = {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max()};
    high = {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min()};
    total = 0;
    bool fits = true;
    // (Infinite cells hold every segment in one: one entry each, as many as an entry offset can count.)
    const std::uint64_t most =
        std::isfinite(cell) ? std::min<std::uint64_t>(most_entries, std::numeric_limits<std::uint32_t>::max())
                            : std::numeric_limits<std::uint32_t>::max();
    for (std::uint32_t i : entered) {
      for_each_row(
          segments[i], cell, area_low, area_high, [&](std::int64_t cy, std::int64_t x0, std::int64_t x1) {
            // (Unsigned: a row of saturated cells holds more than an int64_t can count.)
            const std::uint64_t n = static_cast<std::uint64_t>(x1) - static_cast<std::uint64_t>(x0) + 1;
            if (n == 0 || n > most - total || stopped()) return fits = false;
            total += n;
            low = {std::min(low.x, x0), std::min(low.y, cy)};
            high = {std::max(high.x, x1), std::max(high.y, cy)};
            return true;
          });
      if (!fits) break;
    }
    if (stopped.stopped()) return incomplete();
    // A map takes some 64 bytes a cell: it serves cells spread too far for the grid only while they are few.
    if (fits && (total == 0 || grid_serves(low, high) || total <= most / 16)) break;
    // Infinite cells give each segment one entry at most, so this takes more segments than can be indexed.
    if (!std::isfinite(cell)) return incomplete();
    cell *= 2;
  }
  index.cell_size_ = cell;
  if (total == 0) return index;
  if (!resize_checked(index.entries_, total, 0u, stopped)) return incomplete();

  // Each cell's entries in segment order: counted first, then written where their counts put them.
  auto each_cell = [&](auto&& visit) {
    for (std::uint32_t i : entered) {
      for_each_row(segments[i], cell, area_low, area_high,
                   [&](std::int64_t cy, std::int64_t x0, std::int64_t x1) {
                     for (std::int64_t cx = x0;; ++cx) {
                       visit(Cell{cx, cy}, i);
                       if (cx == x1) break;  // the last cell may be the largest integer
                     }
                     return !stopped();
                   });
      if (stopped.stopped()) return false;
    }
    return true;
  };
  const std::uint64_t width = grid_extent(low.x, high.x), height = grid_extent(low.y, high.y);
  if (grid_serves(low, high)) {
    index.grid_low_ = low;
    index.grid_width_ = width, index.grid_height_ = height;
    std::vector<std::uint32_t>& grid = index.grid_;
    if (!resize_checked(grid, width * height + 1, 0u, stopped)) return incomplete();
    auto at = [&](const Cell& c) {
      return (static_cast<std::uint64_t>(c.y) - static_cast<std::uint64_t>(low.y)) * width +
             (static_cast<std::uint64_t>(c.x) - static_cast<std::uint64_t>(low.x));
    };
    if (!each_cell([&](const Cell& c, std::uint32_t) { ++grid[at(c) + 1]; })) return incomplete();
    for (std::size_t g = 1; g < grid.size(); ++g) {
      index.cells_ += grid[g] != 0;
      grid[g] += grid[g - 1];
    }
    std::vector<std::uint32_t> next;
    if (!resize_checked(next, grid.size() - 1, 0u, stopped)) return incomplete();
    std::copy(grid.begin(), grid.end() - 1, next.begin());
    if (!each_cell([&](const Cell& c, std::uint32_t i) { index.entries_[next[at(c)]++] = i; }))
      return incomplete();
  } else {
    auto& map = index.map_;
    if (!each_cell([&](const Cell& c, std::uint32_t) { ++map[c].count; })) return incomplete();
    std::uint32_t first = 0;
    for (auto& [c, span] : map) {
      span.first = first;
      first += span.count;
      span.count = 0;
    }
    if (!each_cell([&](const Cell& c, std::uint32_t i) {
          Span& span = map[c];
          index.entries_[span.first + span.count++] = i;
        }))
      return incomplete();
    index.cells_ = map.size();
  }
  return index;
}

std::span<const std::uint32_t> WireIndex::candidates(double x, double y) const {
  if (!grid_.empty()) {
    const Cell c = cell_of(x, y);
    // Unsigned, so that a cell before the grid's first wraps past its end.
    const auto gx = static_cast<std::uint64_t>(c.x) - static_cast<std::uint64_t>(grid_low_.x);
    const auto gy = static_cast<std::uint64_t>(c.y) - static_cast<std::uint64_t>(grid_low_.y);
    if (gx >= grid_width_ || gy >= grid_height_) return {};
    const std::uint64_t g = gy * grid_width_ + gx;
    return {entries_.data() + grid_[g], entries_.data() + grid_[g + 1]};
  }
  if (map_.empty()) return {};
  auto it = map_.find(cell_of(x, y));
  if (it == map_.end()) return {};
  return {entries_.data() + it->second.first, it->second.count};
}

}  // namespace zavo::classify
