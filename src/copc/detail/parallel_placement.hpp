#pragma once
// Stochastic placement of a stream on several threads, giving every node exactly the points that one
// thread placing the same stream point by point gives it.
//
// The rule tries a point's grid cells level by level from the root down, and the first free one takes the
// point; whether a cell is free depends only on the earlier points that reached the same cell. So points
// go in batches, and a batch is placed one level at a time: at each level every thread claims, in stream
// order, the cells of its own parts of the cell store for the batch's points not placed yet. A point's node
// then follows from its coordinates alone (the first node of that level on the rule's walk, or the walk's
// last node when every cell was taken), and every thread stores the records of the nodes it owns. The
// threads meet after each step; while they place one batch the writer's thread fills the next. The octree's
// nodes are made at the end, from the nodes that got records.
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

  // Deepest level this can place to (its cells must fit the cell store's parts).
  static bool serves(std::uint32_t levels);

  // Takes one point that passed the writer's tests. An error (the point cannot be encoded) leaves the points
  // before it placed.
  Result<void> place(const las::LasPoint& point);
  // Places what is still waiting, stops the threads, makes the nodes and adds the counts to the header.
  Result<void> finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::copc::detail
