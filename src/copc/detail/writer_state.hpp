#pragma once
// The open writer's fields, shared by the writer's files (creation and close, placement).
#include <optional>
#include <unordered_map>
#include <vector>

#include "copc/writer.hpp"

namespace zavo::copc {

struct CopcWriter::State {
  State(las::LasHeader h, CopcCompressor c) : header(std::move(h)), compressor(std::move(c)) {}

  las::LasHeader header;
  CopcCompressor compressor;
  std::vector<Entry> entries;
  OctreeNode root;
  PagePool pages;
  // Records of the nodes that hold points, and the nodes' keys; OctreeNode::buffer indexes both.
  std::vector<NodeBuffer> node_buffers;
  std::vector<VoxelKey> buffer_keys;
  CellSet occupied_cells;
  std::uint64_t start = 0;
  CopcInfo copc_info;
  std::int32_t min_node_size = 256;
  std::int32_t max_node_size = 8192;
  bool closed = false;
  // The first error that made the file unfinishable; close() repeats it and writes nothing.
  std::optional<CopcError> failure;
  unsigned worker_threads = 0;
  std::size_t record_len = 0;
  // Reused per point by the stochastic rule.
  std::vector<OctreeNode*> stack;
  std::vector<OctreeNode*> candidates;
  // Contiguous records of the node being compressed on this thread.
  std::vector<std::uint8_t> scratch;
};

// The stochastic grid's cell of `point` at `level`.
std::uint64_t cell_of(const CopcInfo& info, const las::LasPoint& point, std::int32_t level);
// Levels whose cells stochastic placement with `levels` looks up: 0..min(levels, kMaxLevel).
std::uint32_t cell_levels(std::uint32_t levels);
// The cells of levels 0..count-1 into out[0..count).
void compute_level_cells(const CopcInfo& info, const las::LasPoint& point, std::uint32_t count,
                         std::uint64_t* out);

}  // namespace zavo::copc
