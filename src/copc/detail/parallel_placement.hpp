#pragma once
// Stochastic placement of a stream on several threads, giving every node exactly the points that one
// thread placing the same stream point by point gives it.
//
// The rule tries a point's grid cells level by level from the root down, and the first free one takes the
// point; whether a cell is free depends only on the earlier points that reached the same cell. So each
// level is one stage of a pipeline: the stream goes in batches, and a level's stage takes a batch's points
// that no level above took, in stream order, claims their cells of its level and passes the rest on to the
// next level's stage. A point's node then follows from its coordinates alone (the first node of that level
// on the rule's walk, or the walk's last node when every cell was taken), and the stage that placed the
// point stores its record there, so each node belongs to one stage. Stages of different levels work on
// different batches at once, on a pool of threads, and meet nowhere: a stage waits only for the batch it
// needs. The octree's nodes are made at the end, from the nodes that got records.
//
// This needs a tree that is still the bare root (the rule then builds it to the expected depth, so every
// point's walk ends at that level), which is how a write starts.
#include <cstdint>
#include <memory>

#include "copc/detail/writer_state.hpp"

namespace zavo::copc::detail {

class ParallelPlacement {
 public:
  // For a stream of `num_points` points; `threads` 1 places each batch on the writer's thread.
  ParallelPlacement(CopcWriter::State& s, std::uint32_t levels, std::int32_t num_points, unsigned threads);
  ParallelPlacement(const ParallelPlacement&) = delete;
  ParallelPlacement& operator=(const ParallelPlacement&) = delete;
  ~ParallelPlacement();

  // Deepest level this can place to (every walk ends at that level, and keys stop at kMaxLevel).
  static bool serves(std::uint32_t levels);

  // Takes one point that passed the writer's tests. An error (the point cannot be encoded) leaves the points
  // before it placed.
  Result<void> place(const PointInput& point);
  // Places what is still waiting, stops the threads, makes the nodes and adds the counts to the header.
  Result<void> finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::copc::detail
