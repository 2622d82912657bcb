/*
 * Tests the COPC record layer: how voxel keys number their children and derive their bounds, the
 * 32-byte hierarchy entry and 160-byte info payload layouts, the two number renderings that error
 * messages use, the error message texts, and the stochastic-grid placement helpers that give cell
 * counts, cell indices, packed cell keys and the expected octree depth.
 */
#include "copc/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "copc/error.hpp"
#include "copc/octree.hpp"

namespace zavo::copc {
namespace {

// Bit 0 of the child index steps x, bit 1 steps y, bit 2 steps z.
TEST(VoxelKey, ChildrenStepXThenYThenZ) {
  const auto children = VoxelKey{0, 0, 0, 0}.children();
  const VoxelKey expected[8] = {{1, 0, 0, 0}, {1, 1, 0, 0}, {1, 0, 1, 0}, {1, 1, 1, 0},
                                {1, 0, 0, 1}, {1, 1, 0, 1}, {1, 0, 1, 1}, {1, 1, 1, 1}};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(children[i], expected[i]) << i;
  // Child 7 of (2, 3, 1, 0): each coordinate doubles and gains one, giving x 7, y 3, z 1 at level
  // 3.
  EXPECT_EQ((VoxelKey{2, 3, 1, 0}.child(7)), (VoxelKey{3, 7, 3, 1}));
}

TEST(VoxelKey, BoundsComeFromTheRootCube) {
  const Bounds root{{0, 0, 0}, {8, 8, 8}};
  // At level 1 of a side-8 cube the side is 4, so key (1, 0, 1) starts at (4, 0, 4).
  const Bounds a = VoxelKey{1, 1, 0, 1}.bounds(root);
  EXPECT_EQ(a.min, (Vector{4, 0, 4}));
  EXPECT_EQ(a.max, (Vector{8, 4, 8}));
  // At level 2 the side is 2, so key (3, 3, 3) starts at (6, 6, 6) and ends on the root's max
  // corner.
  const Bounds b = VoxelKey{2, 3, 3, 3}.bounds(root);
  EXPECT_EQ(b.min, (Vector{6, 6, 6}));
  EXPECT_EQ(b.max, (Vector{8, 8, 8}));
  // Only the x extent sets the side.
  const Bounds c = VoxelKey{1, 0, 1, 0}.bounds({{0, 10, 20}, {8, 99, 99}});
  EXPECT_EQ(c.min, (Vector{0, 14, 20}));
  EXPECT_EQ(c.max, (Vector{4, 18, 24}));
}

TEST(Entry, ThirtyTwoLittleEndianBytes) {
  // Fields in order: key (level, x, y, z), chunk offset, byte size, point count.
  const Entry e{{3, -1, 2, 5}, 0x0102030405060708ull, 77, -1};
  const auto bytes = page_to_bytes(std::vector<Entry>{e});
  ASSERT_EQ(bytes.size(), 32u);
  // Four 32-bit key fields, the 64-bit offset, then 32-bit byte size and count, all little-endian;
  // -1 is four 0xFF bytes.
  const std::uint8_t expected[32] = {3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 2,  0, 0, 0, 5,    0,    0,    0,
                                     8, 7, 6, 5, 4,    3,    2,    1,    77, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(bytes[i], expected[i]) << i;
  // A partial trailing entry is ignored.
  auto longer = bytes;
  // 63 bytes is one full entry plus 31 bytes of a second.
  longer.resize(63);
  const Page page = page_from_bytes(longer);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0], e);
}

TEST(CopcInfo, PayloadLayoutAndRecord) {
  // Eight-byte fields in order: centre x, y, z, half size, spacing, root page offset, root page
  // size and two more doubles.
  CopcInfo info{1.5, -2, 3, 73.5, 1.0, 1234, 160, -5.25, 9e9};
  const auto bytes = info.to_bytes();
  double cx;
  std::memcpy(&cx, bytes.data(), 8);
  EXPECT_EQ(cx, 1.5);
  std::uint64_t hier_offset;
  std::memcpy(&hier_offset, bytes.data() + 40, 8);
  EXPECT_EQ(hier_offset, 1234u);
  // Everything from byte 72 to the end is zero.
  for (std::size_t i = 72; i < 160; ++i) EXPECT_EQ(bytes[i], 0) << i;
  EXPECT_EQ(CopcInfo::from_bytes(bytes), info);

  const las::Vlr vlr = info.to_vlr();
  EXPECT_EQ(vlr.user_id, "copc");
  EXPECT_EQ(vlr.record_id, 1);
  EXPECT_EQ(vlr.description, "COPC info VLR");
  // The record always carries the full 160-byte payload.
  EXPECT_EQ(vlr.data.size(), 160u);
}

// Plain rendering never uses an exponent; debug rendering gives integers a ".0" and uses an
// exponent for very small or very large values.
TEST(NumberRendering, PlainAndDebugRules) {
  struct Case {
    double v;
    const char* plain;
    const char* debug;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0, "0", "0.0"},
      {-1.5, "-1.5", "-1.5"},
      {1e-7, "0.0000001", "1e-7"},
      {10, "10", "10.0"},
      {1e16, "10000000000000000", "1e16"},
      {0.000015, "0.000015", "1.5e-5"},
      {0.0001, "0.0001", "0.0001"},
      {123.456, "123.456", "123.456"},
      {0.1, "0.1", "0.1"},
      {nan, "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {1.5e300, nullptr, "1.5e300"},
  };
  for (const auto& c : cases) {
    if (c.plain) {
      EXPECT_EQ(render_plain(c.v), c.plain) << c.debug;
    }
    EXPECT_EQ(render_debug(c.v), c.debug);
  }
}

TEST(CopcError, MessagesCarryTheirValues) {
  // Resolution errors use the plain rendering, so 0 shows as "0".
  EXPECT_EQ(CopcError::invalid_resolution(0).message, "The requested error is not possible: 0");
  EXPECT_EQ(CopcError::invalid_resolution(-1.5).message, "The requested error is not possible: -1.5");
  EXPECT_EQ(CopcError::invalid_resolution(std::nan("")).message, "The requested error is not possible: NaN");
  // Bounds errors use the debug rendering, so coordinates show as "0.0".
  EXPECT_EQ(
      CopcError::invalid_bounds({{0, 0, 5}, {10, 10, 5}}).message,
      "the bounds in the passed in header is not normal: Bounds { min: Vector { x: 0.0, y: 0.0, z: 5.0 }, "
      "max: Vector { x: 10.0, y: 10.0, z: 5.0 } }");
  const auto not_in = CopcError::point_not_in_bounds();
  EXPECT_EQ(not_in.kind, CopcErrorKind::InvalidPoint);
  EXPECT_NE(not_in.message.find("not inside the bounds"), std::string::npos);
  // Only that one kind may contain the phrase callers search for.
  for (const auto& e : {CopcError::point_attributes_do_not_match("x"), CopcError::empty_copc_file(),
                        CopcError::point_not_added_to_any_node(), CopcError::closed_writer()})
    EXPECT_EQ(e.message.find("not inside the bounds"), std::string::npos) << e.message;
  // I/O messages pass through unchanged.
  EXPECT_EQ(CopcError::io("No such file or directory (os error 2)").message,
            "No such file or directory (os error 2)");
}

TEST(Placement, CellKeysOfTheStochasticGrid) {
  // Root cube (0,0,0)-(147,147,147): centre 73.5, half size 73.5.
  const double w = 147;
  struct Case {
    std::int32_t level;
    std::uint64_t key;
  };
  // With w 147 the level-0 grid has 147 cells, so x 10.5 falls in cell 10 and z 146.9 in cell 146.
  // Level 1 has 442 cells: floor(10.5 * 442 / 147) = 31 and floor(146.9 * 442 / 147) = 441. Level
  // 2 has 884 cells: 63 and 883. The level goes at bit 60, x at bit 40 and z in the low bits.
  const Case cases[] = {
      {0, (10ull << 40) + 146},
      {1, (1ull << 60) + (31ull << 40) + 441},
      {2, (2ull << 60) + (63ull << 40) + 883},
  };
  for (const auto& c : cases) {
    const double n = grid_cells(c.level);
    EXPECT_EQ(pack_cell_key(c.level, cell_index(10.5, n, w), cell_index(0, n, w), cell_index(146.9, n, w)),
              c.key)
        << c.level;
  }
  // The maximum face stays in the last cell; below the cube and NaN give cell 0.
  EXPECT_EQ(cell_index(147, grid_cells(0), w), 146u);
  // Level 3 has 221 * 8 = 1768 cells, so the max face lands in cell 1767.
  EXPECT_EQ(cell_index(147, grid_cells(3), w), 221u * 8 - 1);
  EXPECT_EQ(cell_index(-1, grid_cells(0), w), 0u);
  EXPECT_EQ(cell_index(std::nan(""), grid_cells(0), w), 0u);
  // Only the low 4 bits of the level survive.
  EXPECT_EQ(pack_cell_key(17, 0, 0, 0), 1ull << 60);
}

// The cell index without a floor call must agree with flooring, clamping and NaN handling everywhere,
// above all on cell edges, just inside the faces and for tiny negatives.
TEST(Placement, CellIndexMatchesFlooredQuotient) {
  // Floors d * n / w, sends NaN and negatives to 0 and clamps anything past the last cell to n -
  // 1.
  auto reference = [](double d, double n, double w) -> std::uint32_t {
    const double v = std::floor(d * n / w);
    if (!(v >= 0)) return 0;
    if (v > n - 1) return static_cast<std::uint32_t>(n - 1);
    return static_cast<std::uint32_t>(v);
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (std::int32_t level : {0, 1, 5, 11}) {
    // Level 0 has 147 cells per axis; every deeper level has 221 * 2^level.
    EXPECT_EQ(grid_cells(level), level == 0 ? 147.0 : 221.0 * std::ldexp(1.0, level)) << level;
    const double n = grid_cells(level);
    for (double w : {147.0, 2000.0, 0.3}) {
      // Signed zero, a tiny negative, half a cell below zero, the max face and its neighbours,
      // beyond the cube, both infinities and NaN.
      std::vector<double> offsets = {0.0, -0.0, -1e-300, -0.5 * w / n, w, std::nextafter(w, 0.0),
                                     std::nextafter(w, inf), 2 * w, inf, -inf, std::nan("")};
      // Each cell edge k * w / n and the doubles just below and above it, where rounding could
      // push the quotient across the edge.
      for (double k : {1.0, 2.0, 77.0, n - 1})
        for (double d : {k * w / n, std::nextafter(k * w / n, 0.0), std::nextafter(k * w / n, inf)})
          offsets.push_back(d);
      for (double d : offsets) EXPECT_EQ(cell_index(d, n, w), reference(d, n, w)) << level << " " << w << " " << d;
    }
  }
}

TEST(Placement, ExpectedLevels) {
  struct Case {
    std::int32_t points;
    std::uint32_t levels;
  };
  // With 8192 points per node, up to 8192 points need no extra level; the thresholds 40960, 172032
  // and 696320 are 8192 times 5, 21 and 85, each level adding four times the previous one's share;
  // zero and negative counts give 0.
  const Case cases[] = {{8193, 1},     {8448, 1},      {40960, 1},      {40961, 2},
                        {172032, 2},   {172033, 3},    {696320, 3},     {1000000, 4},
                        {10000000, 5}, {100000000, 7}, {2147483647, 9}, {100000, 2},
                        {8192, 0},     {8191, 0},      {0, 0},          {-5, 0}};
  for (const auto& c : cases) EXPECT_EQ(expected_levels(c.points, 8192), c.levels) << c.points;
}

}  // namespace
}  // namespace zavo::copc
