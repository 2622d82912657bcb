// DBSCAN without the sequential walk's cost. Its labels follow from three facts, whatever the order in which
// a cluster's queue is walked: a core point has at least 3 points within eps; the core points joined by steps
// of at most eps form one cluster, started by (and numbered in the order of) its lowest index; any other
// point is within eps of at most one point besides itself, and joins that point's cluster if it is a core
// point. So the work is counting up to 3, joining components, and numbering.
//
// Counting and joining run on a grid of cells of side a little below eps/sqrt(3): all points of a cell are
// neighbours of each other (checked, not assumed), so a cell of 3 or more points holds only core points of
// one cluster without a distance being computed, and two cells join with the first pair of core points
// found within eps. Points within eps of each other lie at most two cells apart on each axis.
#include "classify/dbscan.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <unordered_map>

namespace zavo::classify {
namespace {

constexpr std::size_t kMinPoints = 3;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

double distance2(const Point3& a, const Point3& b) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  return dx * dx + dy * dy + dz * dz;
}

// Asks `stop` once per 16,384 units of work spent (a unit: about one distance test); once it has answered
// true, stays stopped.
class Budget {
 public:
  explicit Budget(const std::function<bool()>& stop) : stop_(stop) {}
  bool spend(std::size_t work) {
    spent_ += work;
    if (spent_ >= kAskEvery) {
      spent_ = 0;
      stopped_ = stopped_ || (stop_ && stop_());
    }
    return stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  static constexpr std::size_t kAskEvery = 16'384;
  const std::function<bool()>& stop_;
  std::size_t spent_ = 0;
  bool stopped_ = false;
};

// Union-find over point indices whose root is the lowest index of its component.
class Components {
 public:
  explicit Components(std::size_t n) : parent_(n) { std::iota(parent_.begin(), parent_.end(), 0u); }
  std::uint32_t find(std::uint32_t i) {
    while (parent_[i] != i) {
      parent_[i] = parent_[parent_[i]];
      i = parent_[i];
    }
    return i;
  }
  void unite(std::uint32_t a, std::uint32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a > b) std::swap(a, b);
    parent_[b] = a;
  }

 private:
  std::vector<std::uint32_t> parent_;
};

// What counting leaves: whether each point is a core point, and for the others their neighbours besides
// themselves (a point that is not its own neighbour, having a coordinate that is not finite, may have two).
struct Density {
  std::vector<std::uint8_t> core;
  std::vector<std::array<std::uint32_t, 2>> partners;

  explicit Density(std::size_t n) : core(n, 0), partners(n, {kNone, kNone}) {}
  void add_partner(std::size_t i, std::uint32_t k) {
    auto& p = partners[i];
    if (p[0] == kNone)
      p[0] = k;
    else if (p[1] == kNone)
      p[1] = k;
  }
};

// Cluster numbers in the order of each component's lowest index; other points take the lowest number among
// their core neighbours.
std::vector<std::int32_t> number_clusters(const Density& density, Components& components) {
  const std::size_t n = density.core.size();
  std::vector<std::int32_t> labels(n, -1);
  std::int32_t next = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!density.core[i]) continue;
    const std::uint32_t root = components.find(i);
    labels[i] = root == i ? next++ : labels[root];  // the root, a lower index, is numbered already
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (density.core[i]) continue;
    for (std::uint32_t k : density.partners[i]) {
      if (k == kNone || !density.core[k]) continue;
      if (labels[i] < 0 || labels[k] < labels[i]) labels[i] = labels[k];
    }
  }
  return labels;
}

// Every pair compared: for eps or coordinates the grid cannot take.
std::optional<std::vector<std::int32_t>> scan_dbscan(const std::vector<Point3>& points, double eps2,
                                                     Budget& budget) {
  const std::size_t n = points.size();
  Density density(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t count = 0, k = 0;
    for (; k < n && count < kMinPoints; ++k) {
      if (!(distance2(points[i], points[k]) <= eps2)) continue;  // NaN too
      ++count;
      if (k != i) density.add_partner(i, static_cast<std::uint32_t>(k));
    }
    density.core[i] = count >= kMinPoints;
    if (budget.spend(k)) return std::nullopt;
  }
  Components components(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    if (!density.core[i]) continue;
    for (std::uint32_t k = i + 1; k < n; ++k) {
      if (density.core[k] && distance2(points[i], points[k]) <= eps2) components.unite(i, k);
    }
    if (budget.spend(n - i)) return std::nullopt;
  }
  return number_clusters(density, components);
}

// The grid: cells of finite points, sorted by x, y, z cell index.
class Grid {
 public:
  struct Cell {
    std::int64_t x, y, z;
    std::uint32_t begin, end;  // range of `members`
    Point3 lo, hi;             // the bounding box of its points
  };

  // Nothing when the grid cannot be exact: eps too small or too large for its squares to be computed
  // without underflow or overflow, cells too many to number across the points' extent, or a cell whose
  // points are not all within eps of each other (which the rounding of the cell divisions cannot cause, as
  // it only ever narrows cells; the check makes it certain).
  static std::optional<Grid> build(const std::vector<Point3>& points, double eps2) {
    if (!(eps2 >= 1e-200 && eps2 <= 1e200)) return std::nullopt;
    constexpr double inf = std::numeric_limits<double>::infinity();
    Point3 lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (const Point3& p : points) {
      if (!finite(p)) continue;
      lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
      hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    Grid grid(points, eps2);
    if (lo.x > hi.x) return grid;  // no finite point
    const double extent = std::max({hi.x - lo.x, hi.y - lo.y, hi.z - lo.z});
    // Below eps/sqrt(3), with room for the rounding of the cell divisions: points within eps of each other
    // then lie at most two cells apart (the rounding moves a point by far less than a cell below 1e12 cells).
    const double side = std::sqrt(eps2 / 3) * (1 - 1e-6);
    if (!std::isfinite(extent) || extent / side > 1e12 || !grid.fill(lo, side)) return std::nullopt;
    return grid;
  }

  const std::vector<Cell>& cells() const { return cells_; }
  // The points of a cell, in ascending index.
  std::span<const std::uint32_t> members(const Cell& c) const {
    return {members_.data() + c.begin, members_.data() + c.end};
  }
  // The cells that may hold points within eps of a point of cell c, c included.
  std::span<const std::uint32_t> around(std::size_t c) const {
    return {around_.data() + around_begin_[c], around_.data() + around_begin_[c + 1]};
  }
  // True when no point of `cell` can be within eps of p (the cell's box is farther, with room for rounding).
  bool out_of_reach(const Point3& p, const Cell& cell) const {
    const double dx = std::max({cell.lo.x - p.x, 0.0, p.x - cell.hi.x});
    const double dy = std::max({cell.lo.y - p.y, 0.0, p.y - cell.hi.y});
    const double dz = std::max({cell.lo.z - p.z, 0.0, p.z - cell.hi.z});
    return dx * dx + dy * dy + dz * dz > eps2_ * (1 + 1e-9);
  }

 private:
  Grid(const std::vector<Point3>& points, double eps2) : points_(points), eps2_(eps2) {}

  static bool finite(const Point3& p) {
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
  }

  bool fill(const Point3& lo, double side) {
    struct Entry {
      std::int64_t x, y, z;
      std::uint32_t i;
    };
    std::vector<Entry> entries;
    entries.reserve(points_.size());
    for (std::uint32_t i = 0; i < points_.size(); ++i) {
      const Point3& p = points_[i];
      if (!finite(p)) continue;  // nobody's neighbour, not even its own
      // Non-negative quotients: truncation is their floor.
      entries.push_back({static_cast<std::int64_t>((p.x - lo.x) / side),
                         static_cast<std::int64_t>((p.y - lo.y) / side),
                         static_cast<std::int64_t>((p.z - lo.z) / side), i});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      if (a.x != b.x) return a.x < b.x;
      if (a.y != b.y) return a.y < b.y;
      if (a.z != b.z) return a.z < b.z;
      return a.i < b.i;
    });
    members_.reserve(entries.size());
    for (std::size_t at = 0; at < entries.size();) {
      const Entry& first = entries[at];
      Cell cell{first.x, first.y,          first.z,         static_cast<std::uint32_t>(members_.size()),
                0,       points_[first.i], points_[first.i]};
      for (; at < entries.size() && entries[at].x == first.x && entries[at].y == first.y &&
             entries[at].z == first.z;
           ++at) {
        const Point3& p = points_[entries[at].i];
        cell.lo = {std::min(cell.lo.x, p.x), std::min(cell.lo.y, p.y), std::min(cell.lo.z, p.z)};
        cell.hi = {std::max(cell.hi.x, p.x), std::max(cell.hi.y, p.y), std::max(cell.hi.z, p.z)};
        members_.push_back(entries[at].i);
      }
      cell.end = static_cast<std::uint32_t>(members_.size());
      // The box's diagonal bounds every distance in it, with room for rounding.
      const double wx = cell.hi.x - cell.lo.x, wy = cell.hi.y - cell.lo.y, wz = cell.hi.z - cell.lo.z;
      if (!((wx * wx + wy * wy + wz * wz) * (1 + 1e-12) <= eps2_)) return false;
      cells_.push_back(cell);
    }
    link_cells();
    return true;
  }

  // The cells around each cell: a column of cells per (x, y), searched by z.
  void link_cells() {
    struct ColumnHash {
      std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const noexcept {
        const std::uint64_t h = static_cast<std::uint64_t>(c.first) * 0x9E3779B97F4A7C15ULL ^
                                static_cast<std::uint64_t>(c.second) * 0xC2B2AE3D27D4EB4FULL;
        return static_cast<std::size_t>(h ^ (h >> 29));
      }
    };
    std::unordered_map<std::pair<std::int64_t, std::int64_t>, std::pair<std::uint32_t, std::uint32_t>,
                       ColumnHash>
        columns;
    for (std::uint32_t c = 0; c < cells_.size();) {
      std::uint32_t end = c;
      while (end < cells_.size() && cells_[end].x == cells_[c].x && cells_[end].y == cells_[c].y) ++end;
      columns.emplace(std::pair{cells_[c].x, cells_[c].y}, std::pair{c, end});
      c = end;
    }
    around_begin_.reserve(cells_.size() + 1);
    for (const Cell& cell : cells_) {
      around_begin_.push_back(static_cast<std::uint32_t>(around_.size()));
      for (std::int64_t dx = -2; dx <= 2; ++dx)
        for (std::int64_t dy = -2; dy <= 2; ++dy) {
          auto column = columns.find({cell.x + dx, cell.y + dy});
          if (column == columns.end()) continue;
          const auto [first, last] = column->second;
          auto at = std::lower_bound(cells_.begin() + first, cells_.begin() + last, cell.z - 2,
                                     [](const Cell& c, std::int64_t z) { return c.z < z; });
          for (; at != cells_.begin() + last && at->z <= cell.z + 2; ++at)
            around_.push_back(static_cast<std::uint32_t>(at - cells_.begin()));
        }
    }
    around_begin_.push_back(static_cast<std::uint32_t>(around_.size()));
  }

  const std::vector<Point3>& points_;
  double eps2_;
  std::vector<Cell> cells_;
  std::vector<std::uint32_t> members_;
  std::vector<std::uint32_t> around_begin_, around_;
};

// Core points by counting: a cell of 3 or more points holds only core points; any other point counts its
// neighbours cell by cell, up to 3.
bool count_neighbours(const std::vector<Point3>& points, const Grid& grid, double eps2, Density& density,
                      Budget& budget) {
  const auto& cells = grid.cells();
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto own = grid.members(cells[c]);
    if (own.size() >= kMinPoints) {
      for (std::uint32_t i : own) density.core[i] = 1;
      if (budget.spend(own.size())) return false;
      continue;
    }
    for (std::uint32_t i : own) {
      const Point3& p = points[i];
      std::size_t count = own.size(), work = 0;
      for (std::uint32_t k : own)
        if (k != i) density.add_partner(i, k);
      for (std::uint32_t b : grid.around(c)) {
        if (b == c || grid.out_of_reach(p, cells[b])) continue;
        for (std::uint32_t k : grid.members(cells[b])) {
          ++work;
          if (!(distance2(p, points[k]) <= eps2)) continue;
          density.add_partner(i, k);
          if (++count >= kMinPoints) break;
        }
        if (count >= kMinPoints) break;
      }
      density.core[i] = count >= kMinPoints;
      if (budget.spend(work + 1)) return false;
    }
  }
  return true;
}

// Joins the core points of each cell, then neighbouring cells at their first pair of core points within eps.
bool join_components(const std::vector<Point3>& points, const Grid& grid, double eps2, const Density& density,
                     Components& components, Budget& budget) {
  const auto& cells = grid.cells();
  std::vector<std::uint32_t> first_core(cells.size(), kNone);
  for (std::size_t c = 0; c < cells.size(); ++c) {
    for (std::uint32_t i : grid.members(cells[c])) {
      if (!density.core[i]) continue;
      if (first_core[c] == kNone)
        first_core[c] = i;
      else
        components.unite(first_core[c], i);
    }
  }
  for (std::size_t a = 0; a < cells.size(); ++a) {
    if (first_core[a] == kNone) continue;
    std::size_t work = 0;
    for (std::uint32_t b : grid.around(a)) {
      if (b <= a || first_core[b] == kNone) continue;
      if (components.find(first_core[a]) == components.find(first_core[b])) continue;
      const auto of_b = grid.members(cells[b]);
      bool joined = false;
      for (std::uint32_t i : grid.members(cells[a])) {
        if (!density.core[i] || grid.out_of_reach(points[i], cells[b])) continue;
        for (std::uint32_t k : of_b) {
          ++work;
          if (!density.core[k] || !(distance2(points[i], points[k]) <= eps2)) continue;
          components.unite(i, k);
          joined = true;
          break;
        }
        if (joined) break;
      }
    }
    if (budget.spend(work + 1)) return false;
  }
  return true;
}

}  // namespace

void region_query(const std::vector<Point3>& points, std::size_t i, double eps2,
                  std::vector<std::size_t>& out) {
  out.clear();
  const Point3& c = points[i];
  for (std::size_t k = 0; k < points.size(); ++k) {
    if (distance2(c, points[k]) <= eps2) out.push_back(k);
  }
}

std::optional<std::vector<std::int32_t>> dbscan(const std::vector<Point3>& points, double eps,
                                                const std::function<bool()>& stop) {
  const double eps2 = eps * eps;
  Budget budget(stop);
  auto grid = Grid::build(points, eps2);
  if (!grid) return scan_dbscan(points, eps2, budget);
  Density density(points.size());
  if (!count_neighbours(points, *grid, eps2, density, budget)) return std::nullopt;
  Components components(points.size());
  if (!join_components(points, *grid, eps2, density, components, budget)) return std::nullopt;
  return number_clusters(density, components);
}

std::vector<std::int32_t> dbscan(const std::vector<Point3>& points, double eps) {
  return *dbscan(points, eps, {});
}

}  // namespace zavo::classify
