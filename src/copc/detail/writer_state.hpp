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
  std::unordered_map<VoxelKey, NodeBuffer, VoxelKeyHash> node_buffers;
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
  std::vector<std::uint64_t> candidate_cells;
  // Contiguous records of the node being compressed on this thread.
  std::vector<std::uint8_t> scratch;
};

}  // namespace zavo::copc
