#pragma once
// Wire and crossarm segments, and the uniform plan grid that finds the segments near a point.
#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "classify/geometry.hpp"
#include "classify/input.hpp"

namespace zavo::classify {

struct WireSegment {
  Point3 start, end;     // file coordinates
  double threshold = 0;  // file units
  std::uint8_t class_code = 0;
};

// One segment per pair of consecutive vertices of each polyline, in order, appended to `segments`;
// polylines of fewer than two vertices give none.
void build_wire_segments(std::span<const Polyline> polylines, std::uint8_t class_code, double threshold,
                         std::vector<WireSegment>& segments);

// The number of segments build_wire_segments gives for `polylines`.
std::size_t count_wire_segments(const std::vector<Polyline>& polylines);

// The plan area in which points are classified (the file's extent); cells outside it are never entered.
struct PlanBox {
  double min_x, min_y, max_x, max_y;
};

class WireIndex {
 public:
  static constexpr std::size_t kMostEntries = std::size_t{32} << 20;  // 128 MB of entries

  // Enters each segment into the cells of `cell_size` that its corridor (the segment widened by its
  // threshold) reaches inside `area`. A lookup anywhere in `area` finds the same segments, in the same
  // order, as entering every cell of the segment's widened bounding box would; only the cells no point can
  // come from, or that the corridor misses, stay empty. Left out, as they can never be a point's first hit:
  // a segment that can hit nothing (a threshold of 0 or below, a coordinate that is not finite) and one
  // identical to an earlier segment (same ends, same threshold). A cell size of 0 or below enters nothing.
  //
  // The index holds at most `most_entries` cell entries, and a sixteenth of that when its cells lie too far
  // apart for a plain grid (a map then takes them, at some 64 bytes a cell): when the segments would take
  // more (very long, very many or widely spread wires), the cells are made twice as large until they fit.
  // Lookups then find more candidates, never fewer, in the same order, so the first hit is the same.
  //
  // `stop` is asked now and then; once it answers true, building ends and the index is incomplete (the
  // caller gives up on it).
  static WireIndex build(std::span<const WireSegment> segments, double cell_size, const PlanBox& area,
                         const std::function<bool()>& stop = {}, std::size_t most_entries = kMostEntries);

  // The ascending indices of the segments that may reach the cell holding (x, y); empty when none.
  std::span<const std::uint32_t> candidates(double x, double y) const;
  // The corridor of segment i of `segments` (one that candidates() gives), its shape worked out once.
  Corridor corridor(std::span<const WireSegment> segments, std::uint32_t i) const {
    const WireSegment& s = segments[i];
    return corridor_corners(s.start.x, s.start.y, s.end.x, s.end.y, s.threshold, shapes_[i]);
  }

  // False when `stop` ended the build: the index must not be used.
  bool complete() const { return complete_; }
  double cell_size() const { return cell_size_; }
  std::size_t cell_count() const { return cells_; }
  std::size_t entry_count() const { return entries_.size(); }

  struct Cell {
    std::int64_t x, y;
    bool operator==(const Cell&) const = default;
  };

 private:
  struct CellHash {
    std::size_t operator()(const Cell& c) const noexcept;
  };
  // A cell's entries: entries_[first, first + count).
  struct Span {
    std::uint32_t first = 0, count = 0;
  };
  Cell cell_of(double x, double y) const;

  double cell_size_ = 1.0;
  bool complete_ = true;
  std::size_t cells_ = 0;  // cells that hold entries
  std::vector<std::uint32_t> entries_;
  // Over the cells that hold segments, when they span few enough: per cell (row by row) where its entries
  // start, one more at the end; else a map from cell to its entries.
  std::vector<std::uint32_t> grid_;
  Cell grid_low_{0, 0};
  std::uint64_t grid_width_ = 0, grid_height_ = 0;
  std::unordered_map<Cell, Span, CellHash> map_;
  std::vector<CorridorShape> shapes_;  // per segment; only those of entered segments are worked out
};

}  // namespace zavo::classify
