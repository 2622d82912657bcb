#pragma once
// Wire and crossarm segments, and the uniform plan grid that finds the segments near a point.
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "classify/geometry.hpp"
#include "classify/input.hpp"

namespace zavo::classify {

struct WireSegment {
  Point3 start, end;  // file coordinates
  double threshold = 0;  // file units
  std::uint8_t class_code = 0;
};

// One segment per pair of consecutive vertices of each polyline, in order; polylines of fewer than two
// vertices give none.
std::vector<WireSegment> build_wire_segments(const std::vector<Polyline>& polylines, std::uint8_t class_code,
                                             double threshold);

// The plan area in which points are classified (the file's extent); cells outside it are never entered.
struct PlanBox {
  double min_x, min_y, max_x, max_y;
};

class WireIndex {
 public:
  // Enters each segment into the cells of `cell_size` that its corridor (the segment widened by its
  // threshold) reaches inside `area`. A lookup anywhere in `area` finds the same segments, in the same
  // order, as entering every cell of the segment's widened bounding box would; only the cells no point can
  // come from, or that the corridor misses, stay empty. A segment that can hit nothing (a threshold of 0 or
  // below, a coordinate that is not finite) is not entered. A cell size of 0 or below enters nothing.
  static WireIndex build(std::span<const WireSegment> segments, double cell_size, const PlanBox& area);

  // The ascending indices of the segments that may reach the cell holding (x, y); empty when none.
  std::span<const std::uint32_t> candidates(double x, double y) const;

  double cell_size() const { return cell_size_; }
  std::size_t cell_count() const { return cells_.size(); }

 private:
  struct Cell {
    std::int64_t x, y;
    bool operator==(const Cell&) const = default;
  };
  struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept;
  };
  Cell cell_of(double x, double y) const;

  double cell_size_ = 1.0;
  std::unordered_map<Cell, std::vector<std::uint32_t>, CellHash> cells_;
};

}  // namespace zavo::classify
