/*
 * Tests the COPC reader against two bundled COPC files and against small synthetic or byte-patched
 * files. Each yielded point becomes a sortable tuple key, so point sets from different queries
 * compare as sorted vectors whatever order the chunks decode in. Queries by level, resolution and
 * box are checked against brute-force filtering of the full point set and against the counts in
 * the hierarchy itself. Synthetic files written through the LAS writer, and damaged copies of a
 * real file, check that missing records, bad hierarchy pages, unreachable chunks and oversized
 * nodes come back as errors and never as hangs or extra points.
 */
#include "copc/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <tuple>

#include "fixtures.hpp"
#include "las/writer.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

using Key = std::tuple<double, double, double, double, std::uint16_t, std::uint8_t>;

// A missing GPS time becomes 0, so a point without a time and one with time 0 give the same key;
// colour and other attributes are not part of the key.
Key key_of(const las::LasPoint& p) {
  return {p.x, p.y, p.z, p.gps_time.value_or(0), p.intensity, p.classification};
}

// Drains the iterator; the first error item is recorded as a test failure and ends the loop, so
// the points gathered before it are still returned.
std::vector<Key> collect(PointIter& it) {
  std::vector<Key> out;
  while (auto p = it.next()) {
    EXPECT_TRUE(*p) << p->error().message;
    if (!*p) break;
    out.push_back(key_of(**p));
  }
  // Sorting removes any dependence on chunk or thread order.
  std::sort(out.begin(), out.end());
  return out;
}

// If points() itself fails, the failure is recorded and an empty vector is returned, so the
// caller's comparison fails too instead of dereferencing an error.
std::vector<Key> query(CopcReader& r, LodSelection lod, BoundsSelection box = BoundsSelection::all()) {
  auto it = r.points(lod, box);
  EXPECT_TRUE(it) << it.error().message;
  return it ? collect(*it) : std::vector<Key>{};
}

// Parameterised by a path relative to the test data directory.
class ForeignCopc : public ::testing::TestWithParam<const char*> {};

TEST_P(ForeignCopc, FullLevelAndBoxQueriesMatchBruteForce) {
  auto reader = CopcReader::open(test::testdata(GetParam()));
  ASSERT_TRUE(reader) << reader.error().message;
  const auto all = query(*reader, LodSelection::all());
  // The full selection must yield exactly as many points as the header announces.
  ASSERT_EQ(all.size(), reader->header().number_of_points);
  {
    // Decoding started before the first point is asked for gives the same points.
    auto early = reader->points(LodSelection::all(), BoundsSelection::all());
    ASSERT_TRUE(early);
    early->start_decoding();
    EXPECT_EQ(collect(*early), all);
  }

  // Points by the level of the node that holds them, from the hierarchy itself.
  std::int32_t deepest = 0;
  // The deepest level is taken over all hierarchy entries, including ones that hold no points.
  for (const auto& [key, entry] : reader->hierarchy_entries()) deepest = std::max(deepest, key.level);
  std::vector<Key> union_of_levels;
  for (std::int32_t level = 0; level <= deepest; ++level) {
    std::uint64_t expected = 0;
    // Only entries with a positive count contribute, because an entry with zero points is never
    // selected.
    for (const auto& [key, entry] : reader->hierarchy_entries())
      if (key.level == level && entry.point_count > 0)
        expected += static_cast<std::uint64_t>(entry.point_count);
    const auto at_level = query(*reader, LodSelection::level(level));
    EXPECT_EQ(at_level.size(), expected) << level;
    union_of_levels.insert(union_of_levels.end(), at_level.begin(), at_level.end());
  }
  std::sort(union_of_levels.begin(), union_of_levels.end());
  // Every point lies in exactly one node, so the per-level results together must equal the full
  // set.
  EXPECT_EQ(union_of_levels, all);
  // A range ending one past the deepest level covers every level and returns everything.
  EXPECT_EQ(query(*reader, LodSelection::level_min_max(0, deepest + 1)), all);
  // A range whose two ends are equal selects nothing.
  EXPECT_TRUE(query(*reader, LodSelection::level_min_max(1, 1)).empty());

  // Boxes: a quarter, a thin slab, and one touching the data only on its faces.
  const auto& hb = reader->header().bounds;
  const Vector lo = hb.min, hi = hb.max;
  // The slab spans all of x and z but only 1/50 of the y extent from the middle up: for y from 0
  // to 100 it is y in [50, 52].
  const Vector mid{(lo.x + hi.x) / 2, (lo.y + hi.y) / 2, (lo.z + hi.z) / 2};
  const Bounds boxes[] = {
      {lo, mid}, {{lo.x, mid.y, lo.z}, {hi.x, mid.y + (hi.y - lo.y) / 50, hi.z}}, {mid, hi}};
  for (const Bounds& box : boxes) {
    std::vector<Key> expected;
    for (const Key& k : all)
      if (contains(box, std::get<0>(k), std::get<1>(k), std::get<2>(k))) expected.push_back(k);
    EXPECT_EQ(query(*reader, LodSelection::all(), BoundsSelection::within_box(box)), expected);
  }
  // A box from the extreme points' own coordinates keeps them (raw bounds are inclusive).
  const Key& first = all.front();
  // A box shrunk to one point, with min equal to max.
  const Bounds exact{{std::get<0>(first), std::get<1>(first), std::get<2>(first)},
                     {std::get<0>(first), std::get<1>(first), std::get<2>(first)}};
  const auto hits = query(*reader, LodSelection::all(), BoundsSelection::within_box(exact));
  EXPECT_NE(std::find(hits.begin(), hits.end(), first), hits.end());
}

INSTANTIATE_TEST_SUITE_P(Files, ForeignCopc,
                         ::testing::Values("copcjs/ellipsoid.copc.laz", "pdal/1.2-with-color.copc.laz"));

TEST(CopcReader, ResolutionSelectsLevels) {
  auto reader = CopcReader::open(test::testdata("copcjs/ellipsoid.copc.laz"));
  ASSERT_TRUE(reader);
  // The root spacing from the COPC info record, the unit the resolution requests are scaled
  // against.
  const double spacing = reader->copc_info().spacing;
  // Returns the deepest level among the selected nodes, or -1 when none is selected.
  auto deepest_level = [&](LodSelection lod) {
    auto it = reader->points(lod, BoundsSelection::all());
    EXPECT_TRUE(it);
    std::int32_t deepest = -1;
    for (const auto& n : it->selected_nodes()) deepest = std::max(deepest, n.key.level);
    return deepest;
  };
  // Asking for the root spacing, or anything coarser, stays at level 0; half the spacing needs
  // level 1.
  EXPECT_EQ(deepest_level(LodSelection::with_resolution(spacing)), 0);
  EXPECT_EQ(deepest_level(LodSelection::with_resolution(spacing * 10)), 0);
  EXPECT_EQ(deepest_level(LodSelection::with_resolution(spacing / 2)), 1);
  // Zero, a negative value, infinity, NaN and the subnormal 1e-310 are all refused as resolutions.
  for (double bad : {0.0, -1.0, double(INFINITY), double(NAN), 1e-310}) {
    auto it = reader->points(LodSelection::with_resolution(bad), BoundsSelection::all());
    ASSERT_FALSE(it);
    EXPECT_EQ(it.error().kind, CopcErrorKind::InvalidResolution);
  }
  // A box that scale and offset cannot express fails instead of clamping.
  auto huge = reader->points(LodSelection::all(), BoundsSelection::within_box({{-1e300, 0, 0}, {0, 0, 0}}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, CopcErrorKind::LasError);
  EXPECT_NE(huge.error().message.find("cannot be inversely applied"), std::string::npos);
  // The reader stays usable after a failed query, and chunks come in ascending file order.
  auto it = reader->points(LodSelection::all(), BoundsSelection::all());
  ASSERT_TRUE(it);
  const auto nodes = it->selected_nodes();
  // Offsets must rise strictly, so no chunk is read twice or out of file order.
  for (std::size_t i = 1; i < nodes.size(); ++i) EXPECT_LT(nodes[i - 1].offset, nodes[i].offset);
}

// A LAS 1.4 file without points that carries the given records, for the reader's record checks.
std::filesystem::path fake_copc(const test::TempDir& dir, const std::string& name, std::vector<las::Vlr> vlrs,
                                std::vector<las::Vlr> evlrs) {
  // make_header comes from the fixtures; the file gets no points.
  las::LasHeader h = testing::make_header();
  // The LAS writer manages "laszip encoded" VLRs itself, so a LAZ record given here goes last among the
  // EVLRs.
  auto laz = std::find_if(vlrs.begin(), vlrs.end(), [](const las::Vlr& v) { return v.record_id == 22204; });
  if (laz != vlrs.end()) {
    evlrs.push_back(*laz);
    vlrs.erase(laz);
  }
  h.vlrs = std::move(vlrs);
  h.evlrs = std::move(evlrs);
  const auto path = dir / name;
  // Writing and closing at once produces a file with only header and records.
  auto w = las::LasWriter::create(path, h);
  EXPECT_TRUE(w) << w.error().message;
  EXPECT_TRUE(w->close());
  return path;
}

// The cube is centred at 50 with half size 50, i.e. 0 to 100; root_size is the root page length in
// bytes, 32 per entry. Resizing the data lets a test hand over a payload shorter or longer than
// the default 160 bytes.
las::Vlr info_vlr(std::uint64_t root_size, std::size_t length = 160) {
  CopcInfo info;
  info.halfsize = 50;
  info.center_x = info.center_y = info.center_z = 50;
  info.spacing = 1;
  info.root_hier_size = root_size;
  las::Vlr v = info.to_vlr();
  v.data.resize(length);
  return v;
}

las::Vlr hierarchy_evlr(const std::vector<Entry>& entries) {
  // The hierarchy record as user "copc", record 1000, holding the entries' bytes.
  return las::Vlr{"copc", 1000, "EPT Hierarchy", page_to_bytes(entries)};
}

las::Vlr laz_record() {
  // A LAZ record for point format 6 with variable-size chunks.
  auto vlr = laz::LazVlr::for_point_format(6, 0, laz::kVariableChunkSize);
  return las::Vlr{"laszip encoded", 22204, "", vlr->to_bytes()};
}

// Expects the open to fail and returns its kind, optionally with the message.
CopcErrorKind open_error(const std::filesystem::path& path, std::string* message = nullptr) {
  auto r = CopcReader::open(path);
  EXPECT_FALSE(r);
  // If the open succeeds, ClosedWriter is returned as a sentinel so the caller's EXPECT_EQ also
  // fails.
  if (r) return CopcErrorKind::ClosedWriter;
  if (message) *message = r.error().message;
  return r.error().kind;
}

TEST(CopcReader, RequiredRecords) {
  test::TempDir dir;
  // Fields in order: key, chunk offset 1000, byte size 10, point count 0; one such entry makes a
  // 32-byte page, hence info_vlr(32).
  const Entry root{{0, 0, 0, 0}, 1000, 10, 0};
  // The checks run in this order: info record, then hierarchy record, then LAZ record, each
  // missing one named by its own kind.
  EXPECT_EQ(open_error(fake_copc(dir, "a.las", {}, {})), CopcErrorKind::CopcInfoVlrNotFound);
  EXPECT_EQ(open_error(fake_copc(dir, "b.las", {info_vlr(32)}, {})), CopcErrorKind::EptHierarchyVlrNotFound);
  EXPECT_EQ(open_error(fake_copc(dir, "c.las", {info_vlr(32)}, {hierarchy_evlr({root})})),
            CopcErrorKind::LasZipVlrNotFound);
  std::string message;
  // The info fields occupy the first 72 bytes, so a 71-byte payload is one byte short and fails as
  // a short read.
  EXPECT_EQ(open_error(fake_copc(dir, "d.las", {info_vlr(32, 71), laz_record()}, {hierarchy_evlr({root})}),
                       &message),
            CopcErrorKind::Io);
  EXPECT_EQ(message, "failed to fill whole buffer");
  // A root page longer than the record's data.
  EXPECT_EQ(
      open_error(fake_copc(dir, "e.las", {info_vlr(64), laz_record()}, {hierarchy_evlr({root})}), &message),
      CopcErrorKind::Io);
  EXPECT_EQ(message, "failed to fill whole buffer");

  // Exactly 72 bytes of payload are enough to open.
  auto ok =
      CopcReader::open(fake_copc(dir, "f.las", {info_vlr(32, 72), laz_record()}, {hierarchy_evlr({root})}));
  ASSERT_TRUE(ok) << ok.error().message;
  // The single root entry is kept even though it holds no points.
  EXPECT_EQ(ok->hierarchy_entries().size(), 1u);
  // An entry with no points is kept but never selected.
  auto it = ok->points(LodSelection::all(), BoundsSelection::all());
  ASSERT_TRUE(it);
  EXPECT_TRUE(it->selected_nodes().empty());
  EXPECT_FALSE(it->next());
}

// Writes a file whose hierarchy EVLR holds `entries`, then lets `patch` rewrite the entries knowing where the
// hierarchy data and the second EVLR's data lie.
std::filesystem::path hierarchy_file(
    const test::TempDir& dir, const std::string& name, std::vector<Entry> root, std::vector<Entry> second,
    const std::function<void(std::vector<Entry>&, std::uint64_t, std::uint64_t)>& patch) {
  // The root page size is 32 bytes per entry; the second page sits in a record under another user
  // id, so it is reached only through an entry's offset.
  const auto path = fake_copc(dir, name, {info_vlr(32 * root.size()), laz_record()},
                              {hierarchy_evlr(root), las::Vlr{"other", 1, "", page_to_bytes(second)}});
  auto bytes = test::read_bytes(path);
  std::uint64_t evlr_start;
  // The 8 bytes at 235 are read as the start of the first EVLR.
  std::memcpy(&evlr_start, bytes.data() + 235, 8);
  // Each EVLR's data begins 60 bytes past its start, and the second EVLR follows the first one's
  // data: with two root entries the second data starts 64 + 60 bytes after root_data.
  const std::uint64_t root_data = evlr_start + 60;
  const std::uint64_t second_data = root_data + 32 * root.size() + 60;
  patch(root, root_data, second_data);
  auto page = page_to_bytes(root);
  // The patched entries overwrite the original page in place; the patch changes fields only, so
  // the page keeps its length.
  std::copy(page.begin(), page.end(), bytes.begin() + static_cast<std::ptrdiff_t>(root_data));
  test::write_bytes(path, bytes);
  return path;
}

TEST(CopcReader, ChildPagesAreFollowedOnceAndInsideTheFile) {
  test::TempDir dir;
  // A level-1 key whose root entry has count -1 and a 32-byte byte size, pointing at a child page.
  const VoxelKey k1{1, 0, 0, 0};
  // A child page supplies the node's real count.
  auto good = hierarchy_file(
      dir, "good.las", {{{0, 0, 0, 0}, 0, 0, 5}, {k1, 0, 32, -1}}, {{k1, 77, 10, 9}},
      [](std::vector<Entry>& root, std::uint64_t, std::uint64_t second) { root[1].offset = second; });
  // The child page entry for k1 with count 9 replaces the root's -1, and both pages' k1 entries
  // merge into one map entry, giving two entries in all.
  auto reader = CopcReader::open(good);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->hierarchy_entries().size(), 2u);
  EXPECT_EQ(reader->hierarchy_entries().at(k1).point_count, 9);

  // Each case rewrites k1's root entry so the child page cannot be read properly.
  struct Case {
    const char* name;
    std::function<void(std::vector<Entry>&, std::uint64_t, std::uint64_t)> patch;
  };
  const Case cases[] = {
      {"self.las",
       [](auto& root, auto root_data, auto) { root[1].offset = root_data, root[1].byte_size = 64; }},
      {"outside.las", [](auto& root, auto, auto) { root[1].offset = 1u << 30; }},
      {"negative.las",
       [](auto& root, auto, auto second) { root[1].offset = second, root[1].byte_size = -32; }},
      {"long.las",
       [](auto& root, auto, auto second) { root[1].offset = second, root[1].byte_size = 1 << 30; }},
  };
  for (const auto& c : cases) {
    auto path =
        hierarchy_file(dir, c.name, {{{0, 0, 0, 0}, 0, 0, 5}, {k1, 0, 32, -1}}, {{k1, 77, 10, 9}}, c.patch);
    EXPECT_EQ(open_error(path), CopcErrorKind::Io) << c.name;
  }
}

// ellipsoid.copc.laz written to `path` with its first hierarchy entry changed by `change(entry, file bytes)`.
template <class Change>
void write_with_first_entry(const std::filesystem::path& path, Change change) {
  auto bytes = test::read_bytes(test::testdata("copcjs/ellipsoid.copc.laz"));
  // The COPC info payload is read from byte 429 and its root_hier_offset locates the first 32-byte
  // entry, which is loaded, changed and stored back in place.
  const CopcInfo info = CopcInfo::from_bytes({bytes.data() + 429, 160});
  Entry e = Entry::load(bytes.data() + info.root_hier_offset);
  change(e, bytes);
  e.store(bytes.data() + info.root_hier_offset);
  test::write_bytes(path, bytes);
}

TEST(CopcReader, ChunkFailuresReachTheCaller) {
  test::TempDir dir;
  const auto path = dir / "broken.copc.laz";
  // Point the first hierarchy entry's chunk past the end of the file.
  write_with_first_entry(path, [](Entry& e, const std::vector<std::uint8_t>& bytes) {
    // 100 bytes past the end of the file, so the chunk cannot be read.
    e.offset = bytes.size() + 100;
  });
  // The hierarchy is still valid, so opening succeeds and the failure shows only while decoding.
  auto reader = CopcReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  // One worker, four workers, and four workers with decoding started before the first next().
  for (auto [threads, early] : {std::pair{1u, false}, {4u, false}, {4u, true}}) {
    reader->set_worker_threads(threads);
    auto it = reader->points(LodSelection::all(), BoundsSelection::all());
    ASSERT_TRUE(it);
    if (early) it->start_decoding();
    bool saw_error = false;
    std::size_t items = 0;
    while (auto p = it->next()) {
      ++items;
      if (!*p) {
        saw_error = true;
        EXPECT_EQ(p->error().kind, CopcErrorKind::Io);
      }
      // Caps the loop so a runaway iterator fails the test instead of hanging.
      ASSERT_LE(items, 100001u);
    }
    EXPECT_TRUE(saw_error) << threads;
    // Once exhausted, the iterator stays exhausted.
    EXPECT_FALSE(it->next());
  }
}

// A node may announce far more points than its chunk could hold; its records are never reserved on the
// strength of that number alone.
TEST(CopcReader, NodeTooLargeToDecodeIsRefused) {
  test::TempDir dir;
  const auto path = dir / "huge-node.copc.laz";
  write_with_first_entry(path, [](Entry& e, std::vector<std::uint8_t>& bytes) {
    e.point_count = std::numeric_limits<std::int32_t>::max();  // 2^31 - 1 records of 36 bytes: 72 GiB
    const std::uint64_t announced = std::uint64_t{1} << 40;    // the header's count allows it
    // The 64-bit count at 247 is raised to 2^40 so the node's count stays within the header's
    // total and the open succeeds.
    std::memcpy(bytes.data() + 247, &announced, sizeof announced);
  });
  auto reader = CopcReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  for (unsigned threads : {1u, 4u}) {
    reader->set_worker_threads(threads);
    auto it = reader->points(LodSelection::all(), BoundsSelection::all());
    ASSERT_TRUE(it);
    std::optional<CopcError> error;
    std::size_t items = 0;
    while (auto p = it->next()) {
      ASSERT_LE(++items, 100001u);
      // Keeps the first error only.
      if (!*p && !error) error = p->error();
    }
    ASSERT_TRUE(error) << threads;
    EXPECT_EQ(error->kind, CopcErrorKind::Io);
    // The message names the node's count.
    EXPECT_NE(error->message.find("2147483647 points, too many to decode"), std::string::npos) << error->message;
  }
}

}  // namespace
}  // namespace zavo::copc

namespace zavo::copc {
namespace {

// Damaged copies of a real file: every open and every query ends, with points or with an error, and never
// yields more records than the file announces.
TEST(CopcReader, DamagedFilesFailCleanly) {
  test::TempDir dir;
  const auto original = test::read_bytes(test::testdata("pdal/1.2-with-color.copc.laz"));
  ASSERT_FALSE(original.empty());
  const auto info = CopcInfo::from_bytes({original.data() + 429, 160});
  // A fixed seed makes the generator repeat the same 300 damaged files on every run.
  std::uint64_t state = 7;
  auto random = [&](std::uint64_t bound) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The high bits of the state are reduced modulo bound, giving a value in [0, bound).
    return (state >> 33) % bound;
  };
  int opened = 0;
  for (int round = 0; round < 300; ++round) {
    auto bytes = original;
    // Four kinds of damage rotate over the rounds.
    switch (round % 4) {
      case 0:  // anywhere
        // XOR with a value from 1 to 255 always changes the chosen byte.
        for (int k = 0; k < 4; ++k) bytes[random(bytes.size())] ^= static_cast<std::uint8_t>(1 + random(255));
        break;
      case 1:  // the hierarchy page
        for (int k = 0; k < 3; ++k)
          bytes[info.root_hier_offset + random(info.root_hier_size)] = static_cast<std::uint8_t>(random(256));
        break;
      case 2:  // the point data
        // Flips bytes from offset 1000 up to 100 bytes before the hierarchy page.
        for (int k = 0; k < 8; ++k) bytes[1000 + random(info.root_hier_offset - 1100)] ^= 0xFF;
        break;
      default:  // cut short
        // Truncates to a random length shorter than the file, possibly zero.
        bytes.resize(random(bytes.size()));
        break;
    }
    const auto path = dir / "damaged.copc.laz";
    test::write_bytes(path, bytes);
    auto reader = CopcReader::open(path);
    // A refused open is an acceptable outcome.
    if (!reader) continue;
    ++opened;
    const std::uint64_t announced = reader->header().number_of_points;
    const LodSelection lods[] = {LodSelection::all(), LodSelection::with_resolution(1.0),
                                 LodSelection::level(1)};
    for (const auto& lod : lods) {
      // The box is the header's own bounds, possibly damaged as well.
      auto it = reader->points(lod, BoundsSelection::within_box(reader->header().bounds));
      if (!it) continue;
      std::uint64_t items = 0;
      while (auto p = it->next()) ASSERT_LE(++items, announced + 1) << round;
    }
  }
  // At least 50 of the 300 copies must still open, so the query paths are really exercised.
  EXPECT_GT(opened, 50);
}

}  // namespace
}  // namespace zavo::copc
