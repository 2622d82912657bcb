#pragma once
// The points of every pole's query box, read once for all poles. Along a line, neighbouring poles' boxes
// meet the same nodes, and on a dense survey the boxes together meet nearly every node of the file: each such
// node is decoded once (its coordinates only), all of them side by side on the workers, and only its points
// inside some box are kept, indexed by a grid in plan. A box then takes its query's nodes in the query's
// order and, from each, its points inside the box in record order: exactly what its query returns.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "copc/reader.hpp"
#include "las/file_io.hpp"

namespace zavo::classify::detail {

// A box in the file's integer coordinates, as a query filters records by it: min x, y, z, max x, y, z.
using RawBox = std::array<std::int32_t, 6>;
using RawPoint = std::array<std::int32_t, 3>;

inline bool inside(const RawPoint& p, const RawBox& box) {
  return p[0] >= box[0] && p[1] >= box[1] && p[2] >= box[2] && p[0] <= box[3] && p[1] <= box[4] &&
         p[2] <= box[5];
}

// Asked now and then during long work; true ends it.
using Stop = std::function<bool()>;

class PoleRegions {
 public:
  // Works out, on all cores, which nodes the query of each box selects. A box whose query or integer box
  // cannot be worked out is left to its own query. Nothing once `stop` answered true.
  static std::optional<PoleRegions> plan(const copc::CopcReader& reader,
                                         const std::vector<copc::Bounds>& boxes, const Stop& stop);

  // Decodes the planned nodes, largest first, keeping their points inside some box. A node that cannot be
  // read or decoded is left out: the boxes that need it are left to their own queries, which meet the
  // failure themselves and report it in their own words. False once `stop` answered true.
  bool decode(const io::FileReader& file, const laz::LazVlr& vlr, std::size_t record_len,
              std::uint64_t max_points, const Stop& stop);

  // Appends to `out` the points that box `box`'s query returns, in its order; false (and `out` as it was)
  // when the box is left to its own query. `scratch` is working space.
  bool collect(std::size_t box, std::vector<std::uint32_t>& scratch, std::vector<RawPoint>& out) const;
  // How many points collect gives for the box; nothing when the box is left to its own query.
  std::optional<std::uint64_t> count(std::size_t box) const;

  // The kept points of a node, in record order, with a grid over x and y to find a box's points.
  struct NodePoints {
    std::vector<RawPoint> points;
    std::int64_t x0 = 0, y0 = 0, side = 1;
    std::int64_t nx = 0, ny = 0;
    std::vector<std::uint32_t> cell_start;  // nx * ny + 1 entries; empty: no grid, every point is a candidate
    std::vector<std::uint32_t> by_cell;     // point indices, ascending within a cell

    static NodePoints index(std::vector<RawPoint> points, std::int64_t box_side);
    // Indices of the points inside `box`, ascending.
    void find(const RawBox& box, std::vector<std::uint32_t>& out) const;
  };

 private:
  struct Node {
    std::uint64_t offset = 0;
    std::int32_t byte_size = 0;
    std::int32_t points = 0;
    std::vector<std::uint32_t> boxes;  // of the boxes whose queries select it
    std::optional<NodePoints> kept;    // once decoded
  };
  struct Plan {
    bool shared = false;  // else the box is read by its own query
    RawBox box{};
    std::vector<std::uint32_t> nodes;  // the query's nodes, in its order
    std::uint64_t points = 0;          // inside the box, in the decoded nodes
  };
  // A decoded node's kept points, and how many of them lie in each of its boxes.
  struct Decoded {
    NodePoints kept;
    std::vector<std::uint32_t> in_box;
  };

  // A decoding worker's buffers, kept from node to node: nodes come largest first, so they are sized once,
  // and bytes about to be overwritten are never cleared.
  struct Scratch {
    std::unique_ptr<std::uint8_t[]> bytes, records;
    std::size_t bytes_room = 0, records_room = 0;
    std::vector<RawPoint> all;

    std::span<std::uint8_t> compressed(std::size_t size);
    std::span<std::uint8_t> decoded(std::size_t size);
  };

  std::optional<Decoded> decode_node(const Node& node, const io::FileReader& file, std::size_t record_len,
                                     std::uint64_t max_points, laz::ChunkDecompressor& decoder,
                                     Scratch& scratch) const;

  std::vector<Plan> plans_;
  std::vector<Node> nodes_;
};

}  // namespace zavo::classify::detail
