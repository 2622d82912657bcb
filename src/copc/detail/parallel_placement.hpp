#pragma once
// Stochastic placement of one stream on several threads, giving every node exactly the points that the
// writer's thread alone would give it.
//
// Below a split level S the octants never interact: a point that lies in one cube of level S, and whose grid
// cells of levels S and deeper belong to that cube's nodes, is placed by that subtree's state alone. So the
// writer's thread keeps the levels above S (it tries the point's cells there, as the rule does, and places
// the point itself when one is free), and hands every other point, in stream order, to the worker that owns
// its level-S subtree. Each worker places its points in the order it receives them, on state no other
// thread touches: its subtrees' nodes, cells and records.
//
// A point that the rule would let reach more than one subtree (on a face between level-S cubes, or a cell
// that rounding put across such a face) goes to every worker; when all have reached it, one of them places
// it while the others wait, so it sees every earlier point placed and no later one.
#include <cstdint>
#include <memory>
#include <vector>

#include "copc/detail/writer_state.hpp"

namespace zavo::copc::detail {

class ParallelPlacement {
 public:
  // Chooses the split level from `sample` (the coordinates of the stream's first points, which the
  // writer's thread has placed already) and starts `threads` workers. Null when one thread serves better:
  // too shallow a tree, or one thread.
  static std::unique_ptr<ParallelPlacement> start(CopcWriter::State& s, std::uint32_t levels, std::int32_t num_points,
                                                  const std::vector<Vector>& sample, unsigned threads);
  ~ParallelPlacement();

  // Places one point that passed the writer's tests. An error (the point cannot be encoded) leaves the
  // points before it placed.
  Result<void> place(const las::LasPoint& point);
  // Waits until every point handed over is placed, stops the workers and adds their counts to the header.
  // Returns the first error a worker met.
  Result<void> finish();

  std::uint32_t split_level() const;

  struct Impl;

 private:
  explicit ParallelPlacement(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The deepest split level that leaves the writer's thread at most a fair share of the points: estimated from
// how many distinct grid cells the sample meets at each level. 0 when none does.
std::uint32_t choose_split_level(const CopcInfo& info, std::uint32_t levels, std::int32_t num_points,
                                 const std::vector<Vector>& sample);

}  // namespace zavo::copc::detail
