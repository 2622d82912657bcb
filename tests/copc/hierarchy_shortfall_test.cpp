// A query over a corrupt hierarchy gives what it can read and then says what it could not: it never ends
// as if complete with fewer points than the file announces for it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "copc/reader.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

struct Outcome {
  std::uint64_t points = 0;
  std::optional<std::string> error;  // the error item, if one ended the query
};

Outcome run(CopcReader& reader, LodSelection lod, BoundsSelection box) {
  auto it = reader.points(lod, box);
  EXPECT_TRUE(it) << it.error().message;
  Outcome out;
  while (auto item = it->next()) {
    if (!*item) {
      out.error = item->error().message;
      EXPECT_EQ(item->error().kind, CopcErrorKind::Io);
      EXPECT_FALSE(it->next());  // nothing follows the error item
      break;
    }
    ++out.points;
  }
  return out;
}

std::string shortfall(std::uint64_t points) {
  return fmt::format("the hierarchy does not lead to {} of the points the file announces for this query",
                     points);
}

// A copy of a foreign COPC file (1,065 points, 66 nodes down to level 3) whose root page is changed by
// `edit`.
std::filesystem::path damaged(const test::TempDir& dir, const char* name,
                              const std::function<void(std::vector<Entry>&)>& edit) {
  auto bytes = test::read_bytes(test::testdata("pdal/1.2-with-color.copc.laz"));
  const CopcInfo info = CopcInfo::from_bytes({bytes.data() + 429, 160});
  auto page = page_from_bytes({bytes.data() + info.root_hier_offset, info.root_hier_size});
  edit(page);
  const auto page_bytes = page_to_bytes(page);
  std::copy(page_bytes.begin(), page_bytes.end(),
            bytes.begin() + static_cast<std::ptrdiff_t>(info.root_hier_offset));
  test::write_bytes(dir / name, bytes);
  return dir / name;
}

TEST(CopcReaderShortfall, EntriesBelowAMissingNodeEndTheQueriesThatCoverThemWithAnError) {
  test::TempDir dir;
  std::uint64_t below = 0;  // points of the node 1-0-0-0 and everything under it
  const auto path = damaged(dir, "orphans.copc.laz", [&](std::vector<Entry>& page) {
    for (Entry& e : page) {
      const int up = e.key.level - 1;
      if (e.key.level >= 1 && (e.key.x >> up) == 0 && (e.key.y >> up) == 0 && (e.key.z >> up) == 0)
        below += static_cast<std::uint64_t>(e.point_count);
      if (e.key == VoxelKey{1, 0, 0, 0}) e.key.x = 5;  // no longer a child of the root
    }
  });
  auto reader = CopcReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->header().number_of_points, 1065u);
  const std::uint64_t node_itself = 19;

  auto whole = run(*reader, LodSelection::all(), BoundsSelection::all());
  EXPECT_EQ(whole.points, 1065 - below);
  EXPECT_EQ(whole.error, shortfall(below));

  // A box over the whole root cube: the orphans' cubes lie in it (the renamed node's own lies outside).
  const Bounds root = reader->copc_info().root_bounds();
  auto boxed = run(*reader, LodSelection::all(), BoundsSelection::within_box(root));
  EXPECT_EQ(boxed.points, 1065 - below);
  EXPECT_EQ(boxed.error, shortfall(below - node_itself));

  // Queries that the damage does not touch end as before: the root level alone, the far half in x.
  auto level0 = run(*reader, LodSelection::level(0), BoundsSelection::all());
  EXPECT_EQ(level0.points, 24u);
  EXPECT_EQ(level0.error, std::nullopt);
  Bounds far_half = root;
  far_half.min.x = reader->copc_info().center_x + 1;
  EXPECT_EQ(run(*reader, LodSelection::all(), BoundsSelection::within_box(far_half)).error, std::nullopt);
}

TEST(CopcReaderShortfall, AWholeFileQueryReachingFewerPointsThanTheHeaderAnnouncesEndsWithAnError) {
  test::TempDir dir;
  // Two entries under one key: the one read last (the node's own, 17 points) is kept, and the 18 points of
  // the other are announced but found nowhere.
  const auto path = damaged(dir, "duplicate.copc.laz", [](std::vector<Entry>& page) {
    for (Entry& e : page)
      if (e.key == VoxelKey{3, 1, 1, 0}) e.key = VoxelKey{3, 0, 0, 0};
  });
  auto reader = CopcReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  auto whole = run(*reader, LodSelection::all(), BoundsSelection::all());
  EXPECT_EQ(whole.points, 1065u - 18);
  EXPECT_EQ(whole.error, shortfall(18));

  // The intact file: every point, and a plain end.
  auto intact = CopcReader::open(test::testdata("pdal/1.2-with-color.copc.laz"));
  ASSERT_TRUE(intact);
  auto all = run(*intact, LodSelection::all(), BoundsSelection::all());
  EXPECT_EQ(all.points, 1065u);
  EXPECT_EQ(all.error, std::nullopt);
}

}  // namespace
}  // namespace zavo::copc
