#pragma once
// The open writer's fields and the placement steps that its files share (creation and close, the rules of
// placement, placement on several threads).
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "copc/detail/cell_store.hpp"
#include "copc/detail/node_store.hpp"
#include "copc/writer.hpp"

namespace zavo::copc {

// A point as placement sees it once it is encoded: its coordinates and its record (output format).
struct PlacedPoint {
  double x, y, z;
  const std::uint8_t* record;
};

// A point handed to placement: its coordinates, and either its record in the output format or the point
// to encode one from (encoded only once the point is known to be stored).
struct PointInput {
  double x, y, z;
  const las::LasPoint* point = nullptr;
  const std::uint8_t* record = nullptr;
};

// What placement counts per point: the header's point counts and bounds, the GPS range. Kept per thread
// and added up once placement is over; every part is a sum, a minimum or a maximum, so the order of points
// does not matter.
struct PointStats {
  std::uint64_t points = 0;
  std::array<std::uint64_t, 15> by_return{};
  las::Bounds3 bounds = las::Bounds3::empty();
  double gps_minimum = std::numeric_limits<double>::max();
  double gps_maximum = -std::numeric_limits<double>::max();

  void count(const PlacedPoint& p);
  // Adds these counts to the header and the GPS range, and starts again from nothing.
  void move_into(las::LasHeader& header, CopcInfo& info);
};

// One thread's part of placement: where the node stores it creates come from, its counts, its scratch.
struct PlacementContext {
  explicit PlacementContext(detail::NodeArena& a) : arena(&a) {}
  detail::NodeArena* arena;
  PointStats stats;
  std::vector<OctreeNode*> stack;
  std::vector<OctreeNode*> candidates;
};

struct CopcWriter::State {
  State(las::LasHeader h, CopcCompressor c)
      : header(std::move(h)), compressor(std::move(c)), packing(header.point_format) {}

  las::LasHeader header;
  CopcCompressor compressor;
  std::vector<Entry> entries;
  OctreeNode root;
  detail::CellStore occupied_cells;
  detail::RecordPacking packing;
  // Room on disk for placed records beyond the memory budget (null: all stay in memory).
  std::unique_ptr<detail::RecordSpill> spill;
  // Every node store lives in one of these (the first is this thread's); all go when the file closes.
  std::vector<std::unique_ptr<detail::NodeArena>> arenas;
  std::optional<PlacementContext> main;
  std::uint64_t start = 0;
  CopcInfo copc_info;
  std::int32_t min_node_size = 256;
  std::int32_t max_node_size = 8192;
  bool closed = false;
  // The first error that made the file unfinishable; close() repeats it and writes nothing.
  std::optional<CopcError> failure;
  unsigned worker_threads = 0;
  std::function<bool()> stop;  // see CopcWriter::set_stop
  std::size_t record_len = 0;
  // The most points one node may hold: its chunk's records stay within laz::kMaxChunkRecordBytes, the most
  // that every reader decodes, this one included.
  std::uint64_t max_chunk_points = 0;
  std::vector<std::uint8_t> record;  // one encoded point
  // Records of the node being compressed on this thread.
  std::vector<std::uint8_t> chunk_records;
  detail::SortScratch sort_scratch;
};

// --- placement steps shared by the sequential rules and the placement threads ---

// A point's cell in the stochastic grid of one level, unmasked.
detail::CellIndex grid_cell(const CopcInfo& info, double x, double y, double z, std::int32_t level);

// The store of `node`, created from the context's arena on first use.
detail::NodeStore& store_of(OctreeNode& node, PlacementContext& ctx);

// The node of `key`, made (with the nodes above it) when it does not exist yet; null above kMaxLevel.
OctreeNode* find_or_make(OctreeNode& root, const VoxelKey& key);

// The stochastic rule's candidates below `from` (included) for a point, in visiting order, onto
// ctx.candidates; leaves above `levels` get their children on the way.
void collect_candidates(OctreeNode& from, const Bounds& root_cube, double x, double y, double z,
                        std::uint32_t levels, PlacementContext& ctx);

// The first candidate of ctx.candidates whose cell is free takes the point (and the cell); the last one
// when none is.
OctreeNode& choose_candidate(detail::CellStore& cells, const CopcInfo& info, const PlacedPoint& point,
                             PlacementContext& ctx);

// Stores an encoded record in `node` and counts the point.
void place_record(OctreeNode& node, const PlacedPoint& point, const detail::RecordPacking& packing,
                  detail::RecordSpill* spill, PlacementContext& ctx);

// The end of a write whose node `key` came to hold more than s.max_chunk_points points: the file could not be
// read back, so none is finished (s.failure).
CopcError node_over_chunk_bound(CopcWriter::State& s, const VoxelKey& key);

// The rules for one point on the writer's thread (its counts go to s.main's stats).
Result<void> place_greedy(CopcWriter::State& s, const PointInput& point);
Result<void> place_stochastic(CopcWriter::State& s, const PointInput& point, std::uint32_t levels);
// The point's record: the given one, or the point encoded into `scratch` (record_len bytes).
Result<const std::uint8_t*> record_of(const CopcWriter::State& s, const PointInput& point,
                                      std::uint8_t* scratch);
// Compresses a node that the greedy rule filled, its records in compression order.
Result<void> flush_full_node(CopcWriter::State& s, OctreeNode& node);

}  // namespace zavo::copc
