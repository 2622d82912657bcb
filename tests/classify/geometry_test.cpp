// The classification's geometry, wire grid and unit factor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "classify/distances.hpp"
#include "classify/geometry.hpp"
#include "classify/wires.hpp"
#include "scene.hpp"

namespace zavo::classify {
namespace {

TEST(Geometry, CorridorInsideTestAndDistance) {
  // A segment along x: the rectangle reaches w beyond each end; its edges count as outside here.
  const Corridor c = segment_corridor(0, 0, 10, 0, 1);
  EXPECT_TRUE(point_in_polygon(5, 0.99, c));
  EXPECT_TRUE(point_in_polygon(-0.99, 0, c));
  EXPECT_TRUE(point_in_polygon(10.99, -0.5, c));
  EXPECT_FALSE(point_in_polygon(5, 1.01, c));
  EXPECT_FALSE(point_in_polygon(11.01, 0, c));
  EXPECT_FALSE(point_in_polygon(5, 1.0, c));  // on the left edge: outside (strict comparisons)
  // A zero-length plan axis gives the square around its first end.
  const Corridor square = segment_corridor(3, 4, 3, 4, 0.5);
  EXPECT_TRUE(point_in_polygon(3.4, 4.4, square));
  EXPECT_FALSE(point_in_polygon(3.6, 4, square));

  EXPECT_DOUBLE_EQ(point_segment_distance({0, 0, 0}, {10, 0, 0}, {5, 3, 4}), 5);
  EXPECT_DOUBLE_EQ(point_segment_distance({0, 0, 0}, {10, 0, 0}, {-3, 4, 0}), 5);  // beyond an end
  EXPECT_DOUBLE_EQ(point_segment_distance({1, 1, 1}, {1, 1, 1}, {1, 1, 4}), 3);    // a point segment
  // A vertical axis measures along its whole height.
  EXPECT_DOUBLE_EQ(point_segment_distance({0, 0, 0}, {0, 0, 10}, {0.1, 0, 7}), 0.1);
}

TEST(Geometry, PointKeysAreTheStoredIntegers) {
  const las::Transforms t{{0.01, 1000}, {0.001, -5}, {0.5, 0}};
  EXPECT_EQ(point_key(1000.07, -4.9985, 2.25, t), (PointKey{7, 2, 5}));  // halves away from zero: 1.5 -> 2, 4.5 -> 5
  EXPECT_EQ(point_key(999.925, 0, -2.25, t), (PointKey{-8, 5000, -5}));
  EXPECT_EQ(point_key(std::nan(""), 1e300, -1e300, t),
            (PointKey{0, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}));

  PoleKeySet set;
  std::mt19937_64 random(3);
  std::vector<PointKey> keys;
  for (int i = 0; i < 5000; ++i)
    keys.push_back({static_cast<std::int64_t>(random() % 100), static_cast<std::int64_t>(static_cast<std::int32_t>(random())), -i});
  // A few beyond what a file's points hold (kept aside by the set).
  for (std::int64_t wide : {std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1, std::numeric_limits<std::int64_t>::max()})
    keys.insert(keys.begin() + 7 * (keys.size() % 100), PointKey{wide, 1, 2});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i == 1000) set.reserve(20000);  // made room keeps what the set holds
    EXPECT_TRUE(set.insert(keys[i]));
  }
  EXPECT_FALSE(set.insert(keys[17]));
  EXPECT_EQ(set.size(), keys.size());
  for (const auto& k : keys) EXPECT_TRUE(set.contains(k));
  EXPECT_FALSE(set.contains({1, 2, 3}));

  // Inserted many at once, repeats included, into an empty set and into one that must grow.
  for (std::size_t held : {std::size_t{0}, std::size_t{3000}}) {
    PoleKeySet many;
    for (std::size_t i = 0; i < held; ++i) many.insert(keys[i]);
    std::vector<PointKey> batch(keys.begin() + 1000, keys.end());
    batch.insert(batch.end(), keys.begin() + 1000, keys.begin() + 1100);
    many.insert_all(batch);
    EXPECT_EQ(many.size(), keys.size() - 1000 + std::min<std::size_t>(held, 1000)) << held;
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(many.contains(keys[i]), i >= 1000 || i < held) << i;
  }
}

// The index as the cells of every segment's widened bounding box, the plain rule the grid must agree with
// inside its area.
std::vector<std::uint32_t> bounding_box_candidates(const std::vector<WireSegment>& segments, double cell, double x,
                                                   double y) {
  std::vector<std::uint32_t> out;
  const auto cx = static_cast<std::int64_t>(std::floor(x / cell)), cy = static_cast<std::int64_t>(std::floor(y / cell));
  for (std::uint32_t i = 0; i < segments.size(); ++i) {
    const WireSegment& s = segments[i];
    const double w = s.threshold;
    if (cx >= std::floor((std::min(s.start.x, s.end.x) - w) / cell) && cx <= std::floor((std::max(s.start.x, s.end.x) + w) / cell) &&
        cy >= std::floor((std::min(s.start.y, s.end.y) - w) / cell) && cy <= std::floor((std::max(s.start.y, s.end.y) + w) / cell))
      out.push_back(i);
  }
  return out;
}

TEST(WireGrid, FindsWhatTheBoundingBoxRuleFindsWhereverACorridorReaches) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> coord(0, 60), unit(0, 1);
  std::vector<WireSegment> segments;
  for (int i = 0; i < 60; ++i) {
    const Point3 a{coord(random), coord(random), 10};
    const double angle = unit(random) * 6.283, length = unit(random) * 30;
    segments.push_back({a, {a.x + length * std::cos(angle), a.y + length * std::sin(angle), 12}, 0.1 + unit(random) * 0.3, 1});
  }
  segments.push_back({{20, 20, 0}, {20, 20, 0}, 0.3, 2});       // a point segment
  segments.push_back({{5, 5, 0}, {55, 5, 0}, 0.0, 3});          // can hit nothing
  segments.push_back({{5, 5, 0}, {std::nan(""), 5, 0}, 0.3, 4});  // can hit nothing
  // Copies of earlier segments (another class code does not matter): never a first hit, never entered.
  const std::map<std::uint32_t, std::uint32_t> copy_of{{63, 3}, {64, 7}, {65, 3}, {66, 60}};
  std::set<std::uint32_t> copies;
  for (const auto& [copy, original] : copy_of) {
    segments.push_back(segments[original]);
    segments.back().class_code = 9;
    copies.insert(copy);
  }
  // The same segments with every third one (and its copies) moved far away: their cells then lie too far
  // apart for a grid.
  std::vector<WireSegment> spread = segments;
  constexpr double kFar = 1e6;
  for (std::uint32_t i = 0; i < spread.size(); ++i) {
    if ((copy_of.contains(i) ? copy_of.at(i) : i) % 3 != 0) continue;
    for (Point3* p : {&spread[i].start, &spread[i].end}) p->x += kFar, p->y += kFar;
  }
  const double cell = 0.6;
  // With room for every entry, and with room for few: then the cells grow, the candidates with them.
  struct Case {
    const std::vector<WireSegment>& segments;
    std::size_t most;
    bool grown;
  };
  // A map takes the spread cells while they hold a sixteenth of the entries allowed.
  const std::size_t spread_entries =
      WireIndex::build(spread, cell, {-10, -10, kFar + 70, kFar + 70}, {}, WireIndex::kMostEntries)
          .entry_count();
  for (const auto& [lines, most, grown] :
       {Case{segments, WireIndex::kMostEntries, false}, Case{segments, 3000, true},
        Case{spread, 16 * spread_entries, false}, Case{spread, 16 * spread_entries - 1, true}}) {
    SCOPED_TRACE(fmt::format("{} {}", &lines == &spread ? "spread" : "close", most));
    const bool far = &lines == &spread;
    const WireIndex index = WireIndex::build(
        lines, cell, {-10, -10, kFar + 70, kFar + 70}, [] { return false; }, most);
    EXPECT_TRUE(index.complete());
    EXPECT_LE(index.entry_count(), far && !grown ? most / 16 : most);
    EXPECT_EQ(index.cell_size() > cell, grown);
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
      const double shift = far && i % 2 == 0 ? kFar : 0;
      const double x = coord(random) + shift, y = coord(random) + shift;
      const auto got = index.candidates(x, y);
      const std::vector<std::uint32_t> found(got.begin(), got.end());
      ASSERT_TRUE(std::is_sorted(found.begin(), found.end()));
      // A hit lies closer to its segment than the threshold, so within the segment's box widened by it, where
      // the cells of the plain rule are too. Every such segment is found, copies aside: the first hit is the
      // same.
      std::vector<std::uint32_t> hits;
      for (std::uint32_t k = 0; k < lines.size(); ++k) {
        const WireSegment& s = lines[k];
        const Point3 flat_a{s.start.x, s.start.y, 0}, flat_b{s.end.x, s.end.y, 0};
        if (point_in_polygon(x, y, segment_corridor(s.start.x, s.start.y, s.end.x, s.end.y, s.threshold)) &&
            point_segment_distance(flat_a, flat_b, {x, y, 0}) < s.threshold)
          hits.push_back(k);
      }
      for (std::uint32_t k : hits)
        ASSERT_EQ(std::find(found.begin(), found.end(), k) != found.end(), !copies.contains(k))
            << x << " " << y;
      for (std::uint32_t k : found) ASSERT_FALSE(copies.contains(k));
      if (!grown) {
        // As the plain rule: every segment of its cells whose corridor holds the point, and nothing it lacks.
        const auto expected = bounding_box_candidates(lines, cell, x, y);
        for (std::uint32_t k : found)
          ASSERT_TRUE(std::find(expected.begin(), expected.end(), k) != expected.end());
        for (std::uint32_t k : expected) {
          const WireSegment& s = lines[k];
          if (!copies.contains(k) &&
              point_in_polygon(x, y, segment_corridor(s.start.x, s.start.y, s.end.x, s.end.y, s.threshold))) {
            ASSERT_TRUE(std::find(found.begin(), found.end(), k) != found.end()) << x << " " << y;
          }
        }
      }
      compared += !hits.empty();
    }
    EXPECT_GT(compared, 1000);
  }
  // A cell size of 0 or below enters nothing; a stop ends the build.
  EXPECT_TRUE(WireIndex::build(segments, 0, {-10, -10, 70, 70}).candidates(20, 20).empty());
  EXPECT_EQ(WireIndex::build(segments, -1, {-10, -10, 70, 70}).cell_count(), 0u);
  int asked = 0;
  const WireIndex stopped =
      WireIndex::build(segments, 0.001, {-10, -10, 70, 70}, [&] { return ++asked == 2; });
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(stopped.complete());
}

TEST(Units, FactorFromTheProjectedSystemsUnit) {
  const std::string geographic = R"w(GEOGCS["WGS 84",DATUM["WGS_1984"],UNIT["degree",0.0174532925199433]])w";
  const std::string feet =
      R"w(PROJCS["NAD83 / Florida East (ftUS)",GEOGCS["NAD83",UNIT["degree",0.0174532925199433]],)w"
      R"w(PROJECTION["Transverse_Mercator"],UNIT["US survey foot",0.3048006096012192,AUTHORITY["EPSG","9003"]]])w";
  const std::string two_units = R"w(PROJCS["x",UNIT["metre",1],GEOGCS["g",UNIT["degree",2]],UNIT["foot", 0.3048 ]])w";
  const std::string compound =
      R"w(COMPD_CS["a",PROJCS["b",GEOGCS["c",UNIT["degree",0.01745]],UNIT["metre",1]],VERT_CS["d",UNIT["US survey foot",0.3048006]]])w";
  struct Case {
    std::optional<std::string> wkt;
    double factor;
  };
  const Case cases[] = {
      {std::nullopt, 1.0},
      {geographic, 1.0},
      {feet, 1 / 0.3048006096012192},
      {two_units, 1 / 0.3048},
      {compound, 1.0},
      {R"w(PROJCS["x",UNIT["metre",0.99999999999]])w", 1.0},
      {R"w(PROJCS["x",UNIT["metre",abc]])w", 1.0},
      {R"w(PROJCS["x",UNIT["metre"]])w", 1.0},
      {R"w(PROJCS["x",UNIT["metre",2)w", 1.0},
      {R"w(PROJCS["x",UNIT["metre",+2]])w", 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wkt.value_or("none"));
    auto u = units_per_meter_from_wkt(c.wkt);
    ASSERT_TRUE(u) << u.error();
    EXPECT_DOUBLE_EQ(*u, c.factor);
  }
  EXPECT_NEAR(*units_per_meter_from_wkt(feet), 3.2808333, 1e-7);
  EXPECT_NEAR(ClassifyDistances::in_units(*units_per_meter_from_wkt(feet)).pole_distance, 0.2 * 3.2808333, 1e-7);
  // Factors that give no distance are refused, not turned into infinite or negative ones.
  for (const char* bad : {"0", "-0.3048", "inf", "NaN", "1e-320"}) {
    auto u = units_per_meter_from_wkt(fmt::format(R"w(PROJCS["x",UNIT["metre",{}]])w", bad));
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error(), fmt::format("the linear unit factor {} of the file's WKT is not a positive finite number", bad));
  }
}

}  // namespace
}  // namespace zavo::classify
