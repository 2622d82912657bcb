/*
 * Tests Projection, the free transform function and Transformer. It covers building projections
 * from PROJ strings, the rule that geographic coordinates are radians with longitude first, unit
 * handling, failure reporting for single and batch transforms, per-thread use, and agreement with
 * PROJ's cs2cs tool on table entries. make and from_table build projections and record a failed
 * definition in the current test. run_cs2cs and line_of feed points to the external cs2cs program
 * through temporary files.
 */
#include "crs/projection.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crs/epsg_table.hpp"
#include "support/test_support.hpp"

namespace zavo::crs {
namespace {

constexpr double kDegToRad = std::numbers::pi / 180.0;

// Records a failed definition together with its PROJ message before returning.
Projection make(std::string_view definition) {
  auto p = Projection::from_proj_string(definition);
  EXPECT_TRUE(p.has_value()) << definition << ": " << (p ? "" : p.error());
  return std::move(*p);
}

Projection from_table(std::uint16_t code) {
  const EpsgEntry* entry = find_epsg_entry(code);
  EXPECT_NE(entry, nullptr) << code;
  return make(entry->proj_string);
}

// Each refused definition must fail with an error that contains the given fragment of PROJ's
// message. An empty string counts as an unrecognized format.
TEST(Projection, RefusedStringsFailWithProjMessage) {
  struct Case {
    const char* definition;
    const char* message_part;
  };
  for (const Case& c :
       {Case{"+proj=nosuchprojection", "Unknown projection"}, Case{"+proj=utm +zone=99 +datum=WGS84", "zone"},
        Case{"certainly not a projection", "unrecognized format"}, Case{"", "unrecognized format"}}) {
    auto p = Projection::from_proj_string(c.definition);
    ASSERT_FALSE(p.has_value()) << c.definition;
    EXPECT_NE(p.error().find(c.message_part), std::string::npos) << c.definition << " -> " << p.error();
  }
}

TEST(Projection, GeographicCoordinatesAreRadiansLongitudeFirst) {
  Projection wgs84 = make("+proj=longlat +datum=WGS84 +no_defs");
  EXPECT_TRUE(wgs84.is_geographic());
  // Authority axis order of EPSG:4326 is latitude first; the transform still takes longitude first.
  Projection wgs84_authority = make("EPSG:4326");
  Projection utm15 = make("+proj=utm +zone=15 +datum=WGS84 +units=m +no_defs");
  EXPECT_FALSE(utm15.is_geographic());

  Point3 a{-93.0 * kDegToRad, 45.0 * kDegToRad, 100.0};
  Point3 b = a;
  ASSERT_TRUE(transform(wgs84, utm15, a));
  ASSERT_TRUE(transform(wgs84_authority, utm15, b));
  // On the central meridian: easting is the false easting, northing 0.9996 times the meridian arc, 4982950.40
  // m.
  EXPECT_NEAR(a.x, 500000.0, 1e-6);
  EXPECT_NEAR(a.y, 4982950.40, 0.01);
  EXPECT_DOUBLE_EQ(a.z, 100.0);
  EXPECT_NEAR(b.x, a.x, 1e-9);
  EXPECT_NEAR(b.y, a.y, 1e-9);

  // The inverse must return the start within 1e-12 radians, about 6 µm on the ground.
  Point3 back = a;
  ASSERT_TRUE(transform(utm15, wgs84, back));
  EXPECT_NEAR(back.x, -93.0 * kDegToRad, 1e-12);
  EXPECT_NEAR(back.y, 45.0 * kDegToRad, 1e-12);
}

// The same point goes to two target units. The us-ft result must equal the metre result divided by
// the US survey foot, 0.3048006096012192 m, which is 1200/3937.
TEST(Projection, ProjectedUnitsComeFromTheProjString) {
  Projection wgs84 = make("+proj=longlat +datum=WGS84 +no_defs");
  Projection metres = make("+proj=utm +zone=15 +datum=WGS84 +units=m +no_defs");
  Projection us_feet = make("+proj=utm +zone=15 +datum=WGS84 +units=us-ft +no_defs");
  Point3 m{-92.5 * kDegToRad, 44.0 * kDegToRad, 0};
  Point3 ft = m;
  ASSERT_TRUE(transform(wgs84, metres, m));
  ASSERT_TRUE(transform(wgs84, us_feet, ft));
  EXPECT_NEAR(ft.x, m.x / 0.3048006096012192, 1e-6);
  EXPECT_NEAR(ft.y, m.y / 0.3048006096012192, 1e-6);
}

TEST(Projection, FailedPointsAreReportedSingleAndBatch) {
  Projection wgs84 = make("+proj=longlat +datum=WGS84 +no_defs");
  Projection utm15 = make("+proj=utm +zone=15 +datum=WGS84 +units=m +no_defs");
  Point3 bad{-93.0 * kDegToRad, 120.0 * kDegToRad, 0};  // latitude beyond the pole
  const Point3 before = bad;
  // A failed single transform returns a non-empty message and leaves the point as it was.
  auto result = transform(wgs84, utm15, bad);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().empty());
  EXPECT_EQ(bad.x, before.x);
  EXPECT_EQ(bad.y, before.y);

  auto transformer = Transformer::create(wgs84, utm15);
  ASSERT_TRUE(transformer.has_value()) << transformer.error();
  std::vector<Point3> points{{-93.0 * kDegToRad, 45.0 * kDegToRad, 1},
                             before,
                             {-94.0 * kDegToRad, 46.0 * kDegToRad, 2},
                             {std::nan(""), 45.0 * kDegToRad, 3}};
  std::vector<Point3> singles = points;
  // Filled with 7 so the test can see that transform_many writes every flag: 1 for success and 0
  // for failure.
  std::vector<std::uint8_t> ok(points.size(), 7);
  // Returns the count of successes. The out-of-range latitude and the NaN longitude fail, leaving
  // 2.
  EXPECT_EQ(transformer->transform_many(points, ok), 2u);
  EXPECT_EQ(ok, (std::vector<std::uint8_t>{1, 0, 1, 0}));
  // Successful batch points must match the single-point transform exactly.
  for (std::size_t i : {0u, 2u}) {
    ASSERT_TRUE(transformer->transform(singles[i]));
    EXPECT_EQ(points[i].x, singles[i].x);
    EXPECT_EQ(points[i].y, singles[i].y);
    EXPECT_EQ(points[i].z, singles[i].z);
  }
  // The transformer stays usable after failures.
  Point3 good{-93.0 * kDegToRad, 45.0 * kDegToRad, 0};
  EXPECT_TRUE(transformer->transform(good));
}

// Each thread builds its own projections and transforms 200 times. 15° E is the central meridian
// of zone 33, so every easting is 500000 and all northings must be identical.
TEST(Projection, PerThreadUseGivesTheSameResults) {
  auto run = [](Point3& out) {
    Projection wgs84 = make("+proj=longlat +datum=WGS84 +no_defs");
    Projection utm = make("+proj=utm +zone=33 +datum=WGS84 +units=m +no_defs");
    Point3 p{15.0 * kDegToRad, 60.0 * kDegToRad, 0};
    for (int i = 0; i < 200; ++i) {
      Point3 q = p;
      // On failure the thread leaves its slot at zero, which then fails the easting check.
      if (!transform(wgs84, utm, q)) return;
      out = q;
    }
  };
  std::vector<Point3> results(4);
  {
    std::vector<std::jthread> threads;
    // std::ref lets the thread write into its slot; the threads join when the block ends.
    for (auto& r : results) threads.emplace_back(run, std::ref(r));
  }
  for (const Point3& r : results) {
    EXPECT_NEAR(r.x, 500000.0, 1e-6);
    EXPECT_EQ(r.y, results[0].y);
  }
}

// --- agreement with PROJ's command-line tool (cs2cs, Debian proj-bin) ------------------------------

// Runs cs2cs on whitespace-separated input lines and gives the first two numbers of each output line.
std::vector<std::array<double, 2>> run_cs2cs(const std::string& arguments, const std::string& input) {
  // Input and output go through files in a temporary directory, so the shell command only
  // redirects them.
  test::TempDir dir;
  const auto in_path = dir / "in.txt";
  const auto out_path = dir / "out.txt";
  std::ofstream(in_path) << input;
  // Bounded as every wait of the tests: a cs2cs that hangs is ended, and the test fails saying so.
  const std::string command = "timeout -k 5 " + std::to_string(test::kPatience.count()) + " cs2cs -f %.10f " +
                              arguments + " < '" + in_path.string() + "' > '" + out_path.string() + "'";
  const int status = std::system(command.c_str());
  // timeout exits with 124 when it had to stop cs2cs. That case gets its own message before the
  // general status check.
  EXPECT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 124)
      << "cs2cs: not ended within " << test::kPatience.count() << " s";
  EXPECT_EQ(status, 0) << command;
  std::vector<std::array<double, 2>> rows;
  std::ifstream out(out_path);
  // Only the first two numbers of each line are kept. A line that yields no numbers gives a zero
  // row, which then fails the caller's comparisons.
  for (std::string line; std::getline(out, line);) {
    std::istringstream fields(line);
    std::array<double, 2> row{};
    fields >> row[0] >> row[1];
    rows.push_back(row);
  }
  return rows;
}

// Writes one input line with 12 decimals and a zero height; the caller chooses the order of a and
// b.
std::string line_of(double a, double b) {
  char text[96];
  std::snprintf(text, sizeof text, "%.12f %.12f 0\n", a, b);
  return text;
}

// Compares both directions with cs2cs, using the table's PROJ strings for 4326 and 32615. The 1e-3
// tolerance is a millimetre, in metres.
TEST(Projection, AgreesWithCs2csToAMillimetre) {
  // Longitude/latitude in degrees, inside UTM zone 15N and well beyond its edges.
  const std::vector<std::array<double, 2>> lon_lat{
      {-93.0, 45.0},           {-90.0, 0.0},       {-96.0, 30.5},     {-93.265, 44.9778},
      {-91.123456, 60.987654}, {-99.5, 20.25},     {-87.0, 72.0},     {-93.0, 0.001},
      {-95.75, 49.0},          {-92.000001, 83.5}, {-101.3, 38.4217}, {-84.999, 12.3456}};
  Projection wgs84 = from_table(4326);
  Projection utm15 = from_table(32615);

  // EPSG:4326 takes latitude first on cs2cs's command line.
  std::string forward_input;
  for (const auto& [lon, lat] : lon_lat) forward_input += line_of(lat, lon);
  const auto expected_utm = run_cs2cs("EPSG:4326 EPSG:32615", forward_input);
  ASSERT_EQ(expected_utm.size(), lon_lat.size());

  std::string inverse_input;
  std::vector<Point3> ours_utm;
  for (std::size_t i = 0; i < lon_lat.size(); ++i) {
    Point3 p{lon_lat[i][0] * kDegToRad, lon_lat[i][1] * kDegToRad, 0};
    ASSERT_TRUE(transform(wgs84, utm15, p));
    EXPECT_NEAR(p.x, expected_utm[i][0], 1e-3) << i;
    EXPECT_NEAR(p.y, expected_utm[i][1], 1e-3) << i;
    ours_utm.push_back(p);
    // Our own UTM results become the inverse input, so both tools invert the same values.
    inverse_input += line_of(p.x, p.y);
  }

  // And back: 1e-8 degree is at most 1.1 mm on the ground.
  const auto expected_lat_lon = run_cs2cs("EPSG:32615 EPSG:4326", inverse_input);
  ASSERT_EQ(expected_lat_lon.size(), lon_lat.size());
  for (std::size_t i = 0; i < ours_utm.size(); ++i) {
    Point3 back = ours_utm[i];
    ASSERT_TRUE(transform(utm15, wgs84, back));
    // cs2cs prints EPSG:4326 latitude first, hence the swapped indexes. The round trip must also
    // land on the original degrees.
    EXPECT_NEAR(back.x / kDegToRad, expected_lat_lon[i][1], 1e-8) << i;
    EXPECT_NEAR(back.y / kDegToRad, expected_lat_lon[i][0], 1e-8) << i;
    EXPECT_NEAR(back.x / kDegToRad, lon_lat[i][0], 1e-8) << i;
    EXPECT_NEAR(back.y / kDegToRad, lon_lat[i][1], 1e-8) << i;
  }
}

TEST(Projection, TableStringsCarryTheDatumShift) {
  // DHDN / 3-degree Gauss-Kruger zone 3 lies about 130 m from a WGS 84 position taken as its own; with
  // the table's Helmert shift we land within the metre-level accuracy of EPSG's transformations.
  Projection wgs84 = from_table(4326);
  Projection gk3 = from_table(31467);
  Point3 p{9.0 * kDegToRad, 50.0 * kDegToRad, 0};
  ASSERT_TRUE(transform(wgs84, gk3, p));
  // cs2cs takes 4326 input latitude first: 50° N, 9° E, height 0.
  const auto expected = run_cs2cs("EPSG:4326 EPSG:31467", "50 9 0\n");
  ASSERT_EQ(expected.size(), 1u);
  // EPSG:31467 is northing first.
  EXPECT_NEAR(p.x, expected[0][1], 1.5);
  EXPECT_NEAR(p.y, expected[0][0], 1.5);
}

}  // namespace
}  // namespace zavo::crs
