#pragma once
// Reads a COPC file: header, COPC info, the whole hierarchy at open, then point queries by octree level
// and box. A reader serves one query at a time (a PointIter borrows it); two simultaneous queries on one
// file need two readers.
//
// Errors inside a query: PointIter::next yields std::optional<Result<LasPoint>>. A chunk that cannot be
// read or decoded yields one error item (LasZipError for a corrupt chunk, Io for a read failure), after
// which the iterator has ended. So does a query that cannot give every point it should: when entries of
// the hierarchy that it covers hang below nodes the hierarchy does not hold, or (for a query of the whole
// file) when the header announces more points than the hierarchy leads to, the points that can be read
// come first and an Io error item takes the place of the end. Callers must check each item.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/posix.hpp"
#include "copc/error.hpp"
#include "copc/octree.hpp"
#include "copc/records.hpp"
#include "las/header.hpp"
#include "las/point.hpp"
#include "laz/laz.hpp"

namespace zavo::copc {

struct LodSelection {
  enum class Kind { All, Resolution, Level, LevelMinMax };
  Kind kind = Kind::All;
  double resolution = 0;
  std::int32_t min = 0;
  std::int32_t max = 0;

  static LodSelection all() { return {}; }
  static LodSelection with_resolution(double r) { return {Kind::Resolution, r, 0, 0}; }
  static LodSelection level(std::int32_t l) { return {Kind::Level, 0, l, 0}; }
  static LodSelection level_min_max(std::int32_t min, std::int32_t max) {
    return {Kind::LevelMinMax, 0, min, max};
  }
};

struct BoundsSelection {
  std::optional<Bounds> within;  // inclusive faces, file coordinates
  static BoundsSelection all() { return {}; }
  static BoundsSelection within_box(const Bounds& b) { return {b}; }
};

using HierarchyMap = std::unordered_map<VoxelKey, Entry, VoxelKeyHash>;

class CopcReader;

class PointIter {
 public:
  PointIter(PointIter&&) noexcept;
  PointIter& operator=(PointIter&&) noexcept;
  ~PointIter();

  // The next point inside the query, an error item, or std::nullopt once the query has ended.
  std::optional<Result<las::LasPoint>> next();
  // next() as the point's raw record (the header's format, valid until the next call).
  std::optional<Result<std::span<const std::uint8_t>>> next_raw();

  // Has the workers start decoding the first chunks now, ahead of the first next(): a caller with other work
  // to finish first lets them use the cores that work leaves idle. Without workers, nothing happens until
  // next() asks.
  void start_decoding();

  // Records still to read from the selected nodes (points outside a box included).
  std::uint64_t total_remaining() const;
  // The selected nodes, in the order their chunks are read.
  std::vector<OctreeNode> selected_nodes() const;

  struct State;

 private:
  friend class CopcReader;
  explicit PointIter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class CopcReader {
 public:
  static Result<CopcReader> open(const std::filesystem::path& path);

  CopcReader(CopcReader&&) noexcept;
  CopcReader& operator=(CopcReader&&) noexcept;
  ~CopcReader();

  // The iterator borrows this reader: keep the reader alive and make no other query while it is in use.
  Result<PointIter> points(const LodSelection& lod, const BoundsSelection& bounds);
  // The nodes such a query reads, in the order it reads their chunks, without reading any. Only reads the
  // hierarchy: several threads may ask at once.
  Result<std::vector<OctreeNode>> select_nodes(const LodSelection& lod, const BoundsSelection& bounds) const;

  // Workers that decode upcoming chunks ahead of a query's consumer; 0 (default) means the machine's
  // hardware threads, 1 decodes on the calling thread only.
  void set_worker_threads(unsigned n);

  const las::LasHeader& header() const;
  // Which file this reader is open on.
  base::FileIdentity file_identity() const;
  const CopcInfo& copc_info() const;
  const laz::LazVlr& laz_vlr() const;
  const HierarchyMap& hierarchy_entries() const;

  struct State;

 private:
  explicit CopcReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zavo::copc
