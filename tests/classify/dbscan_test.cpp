// Clustering of a pole's upper points, against the sequential walk over the points (scene.hpp's plain_dbscan).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "classify/dbscan.hpp"
#include "scene.hpp"

namespace zavo::classify {
namespace {

std::vector<int> sequential(const std::vector<Point3>& points, double eps) {
  std::vector<testing::Xyz> plain;
  plain.reserve(points.size());
  for (const Point3& p : points) plain.push_back({p.x, p.y, p.z});
  return testing::plain_dbscan(plain, eps);
}

std::vector<int> grid(const std::vector<Point3>& points, double eps) {
  const std::vector<std::int32_t> labels = dbscan(points, eps);
  return {labels.begin(), labels.end()};
}

// A coordinate as a file stores it: a whole number of millimetres from its offset.
double millimetres(double v, double offset) {
  return offset + std::round((v - offset) * 1000) * 0.001;
}

TEST(Clustering, DensityRulesAndOrder) {
  // Three points within eps of each other make a cluster; a point exactly eps away is a neighbour; two
  // points alone are noise; a far point is noise.
  const std::vector<Point3> points{{0, 0, 0}, {0.25, 0, 0}, {0.5, 0, 0}, {10, 0, 0}, {10.125, 0, 0}, {50, 0, 0}};
  EXPECT_EQ(dbscan(points, 0.25), (std::vector<std::int32_t>{0, 0, 0, -1, -1, -1}));
  std::vector<std::size_t> near;
  region_query(points, 1, 0.0625, near);
  EXPECT_EQ(near, (std::vector<std::size_t>{0, 1, 2}));
  // Points found noise first (too few neighbours) still join the cluster that later reaches them; clusters
  // are numbered in the order of their first core point.
  const std::vector<Point3> chain{{0.75, 0, 0}, {0, 0, 0},    {0.25, 0, 0}, {0.5, 0, 0},
                                  {5, 0, 0},    {5.25, 0, 0}, {5.5, 0, 0},  {9, 0, 0}};
  EXPECT_EQ(dbscan(chain, 0.25), (std::vector<std::int32_t>{0, 0, 0, 0, 1, 1, 1, -1}));
  EXPECT_EQ(dbscan(points, std::nan("")), (std::vector<std::int32_t>(6, -1)));
}

TEST(Clustering, TheGridGivesWhatAPlainScanGives) {
  // Clouds of clumps, lines and scattered points, on a grid fine enough to put many pairs exactly eps apart,
  // at projected-coordinate magnitudes.
  std::mt19937_64 random(5);
  for (int round = 0; round < 20; ++round) {
    std::vector<Point3> points;
    std::vector<testing::Xyz> plain;
    std::uniform_int_distribution<int> step(0, 40);
    const int n = 200 + round * 60;
    for (int i = 0; i < n; ++i) {
      const double x = 500000 + step(random) * 0.05, y = 4649000 + step(random) * 0.05 * (round % 3),
                   z = 250 + step(random) * 0.025;
      points.push_back({x, y, z});
      plain.push_back({x, y, z});
    }
    const std::vector<int> expected = testing::plain_dbscan(plain, 0.2);
    const std::vector<std::int32_t> got = dbscan(points, 0.2);
    ASSERT_EQ(std::vector<int>(got.begin(), got.end()), expected) << "round " << round;
  }
}

// A mobile-mapping scan of a pole: 50,000 points on a 12 m cylinder, in millimetres, every 40th point twice.
std::vector<Point3> scanned_pole() {
  std::mt19937_64 random(21);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Point3> points;
  while (points.size() < 50'000) {
    const double a = u(random) * 6.283185307179586, r = 0.15 + 0.01 * u(random);
    const Point3 p{millimetres(500000.5 + r * std::cos(a), 500000), millimetres(4649000.5 + r * std::sin(a), 4649000),
                   millimetres(251 + u(random) * 12, 0)};
    points.push_back(p);
    if (points.size() % 40 == 0) points.push_back(p);
  }
  std::shuffle(points.begin(), points.end(), random);
  return points;
}

// Clumps of every density with thin edges, close enough to touch, bridge or just miss each other, in
// scattered points: many edge points next to two clusters, pairs and lone points.
std::vector<Point3> clumps() {
  std::mt19937_64 random(22);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> spread(0, 1);
  std::vector<Point3> points;
  for (int c = 0; c < 90; ++c) {
    const Point3 centre{500000 + u(random) * 20, 4649000 + u(random) * 2, 250 + u(random) * 3};
    const double sigma = 0.03 + 0.12 * u(random);
    const int count = 20 + static_cast<int>(u(random) * 700);
    for (int i = 0; i < count; ++i)
      points.push_back({millimetres(centre.x + sigma * spread(random), 500000),
                        millimetres(centre.y + sigma * spread(random), 4649000),
                        millimetres(centre.z + sigma * spread(random), 0)});
  }
  for (int i = 0; i < 6000; ++i)
    points.push_back({millimetres(500000 + u(random) * 20, 500000), millimetres(4649000 + u(random) * 2, 4649000),
                      millimetres(250 + u(random) * 3, 0)});
  std::shuffle(points.begin(), points.end(), random);
  return points;
}

// A lattice of `step` with a third of its sites taken: every pair of axis neighbours is exactly `step` apart
// (or as near as the coordinates' rounding puts them), so core points need two of them.
std::vector<Point3> lattice(double step) {
  std::mt19937_64 random(23);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Point3> points;
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j)
      for (int k = 0; k < 40; ++k)
        if (u(random) < 0.33) points.push_back({500000 + i * step, 4649000 + j * step, 250 + k * step});
  std::shuffle(points.begin(), points.end(), random);
  return points;
}

// 20,000 points on 4,000 places, each taken 1 to 15 times; half the places lie within about eps of another.
std::vector<Point3> repeated_places() {
  std::mt19937_64 random(24);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<Point3> places;
  for (int i = 0; i < 4000; ++i) {
    if (i % 2 == 1) {
      const Point3& near = places[static_cast<std::size_t>(u(random) * static_cast<double>(places.size()))];
      places.push_back({millimetres(near.x + 0.15 * (u(random) - 0.5), 500000),
                        millimetres(near.y + 0.15 * (u(random) - 0.5), 4649000), millimetres(near.z + 0.1, 0)});
    } else {
      places.push_back({millimetres(500000 + u(random) * 40, 500000), millimetres(4649000 + u(random) * 40, 4649000),
                        millimetres(250 + u(random) * 5, 0)});
    }
  }
  std::vector<Point3> points;
  while (points.size() < 20'000) {
    const Point3& p = places[static_cast<std::size_t>(u(random) * static_cast<double>(places.size()))];
    const int times = 1 + static_cast<int>(u(random) * u(random) * 15);
    for (int t = 0; t < times; ++t) points.push_back(p);
  }
  std::shuffle(points.begin(), points.end(), random);
  return points;
}

TEST(Clustering, DenseCloudsGiveWhatTheSequentialWalkGives) {
  struct Case {
    const char* name;
    std::vector<Point3> points;
    double eps;
  };
  const Case cases[] = {
      {"scanned pole", scanned_pole(), 0.2},
      {"clumps", clumps(), 0.2},
      {"lattice at eps", lattice(0.25), 0.25},
      {"lattice at a rounded eps", lattice(0.2), 0.2},
      {"repeated places", repeated_places(), 0.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> expected = sequential(c.points, c.eps);
    ASSERT_EQ(grid(c.points, c.eps), expected);
    // The clouds reach what they are meant to: many clusters, and noise beside them.
    const int clusters = *std::max_element(expected.begin(), expected.end()) + 1;
    const auto noise = std::count(expected.begin(), expected.end(), -1);
    if (std::string_view(c.name) == "scanned pole") {
      EXPECT_GE(c.points.size(), 50'000u);
    } else {
      EXPECT_GT(clusters, 20);
      EXPECT_GT(noise, 100);
    }
  }
}

// Almost as many cells across as the grid numbers (eps 1e-3), where the rounding of the cell divisions is
// as large as it gets: points on every representable x within a few steps of cell edges, at the low and
// the high corner of a cell in y and z, so that rounding moves some across an edge.
std::vector<Point3> cell_edges_far_out() {
  const double side = std::sqrt(1e-6 / 3) * (1 - 1e-6);
  std::vector<Point3> points{{0, 0, 0}};
  const double first = std::floor(5.7e8 / side);
  for (int k = 0; k < 30; ++k) {
    double x = (first + k) * side;
    for (int step = 0; step < 8; ++step) x = std::nextafter(x, 0.0);
    for (int step = 0; step < 17; ++step, x = std::nextafter(x, 1e300)) {
      points.push_back({x, side * 1.000001, side * 1.000001});
      points.push_back({x, side * 1.999999, side * 1.999999});
    }
  }
  return points;
}

TEST(Clustering, CoordinatesAndRadiiAtTheEdgesOfTheNumbers) {
  std::mt19937_64 random(25);
  std::uniform_real_distribution<double> u(0, 1);
  auto clump = [&](Point3 centre, double size, int count) {
    std::vector<Point3> out;
    for (int i = 0; i < count; ++i)
      out.push_back({centre.x + size * u(random), centre.y + size * u(random), centre.z + size * u(random)});
    return out;
  };
  auto joined = [](std::initializer_list<std::vector<Point3>> parts) {
    std::vector<Point3> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  constexpr double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Point3> strange{{inf, 0, 0}, {0, nan, 0}, {-inf, 0, 0}, {0, 0, inf}, {inf, 0, 0}, {nan, nan, nan}};
  const std::vector<Point3> ordinary = clump({500000, 4649000, 250}, 0.4, 300);
  struct Case {
    const char* name;
    std::vector<Point3> points;
    double eps;
  };
  const Case cases[] = {
      {"coordinates that are not finite", joined({ordinary, strange, ordinary}), 0.2},
      {"a radius of 0: only equal points", joined({ordinary, ordinary, {ordinary[3]}}), 0.0},
      {"a negative radius", ordinary, -0.2},
      {"a radius whose square is subnormal", joined({clump({0, 0, 0}, 1e-160, 200), ordinary}), 1e-160},
      {"a radius whose square is infinite", joined({ordinary, strange}), 1e200},
      {"coordinates whose spread is infinite", joined({clump({1e308, 0, 0}, 1e300, 50), clump({-1e308, 0, 0}, 1e300, 50), ordinary}), 0.2},
      {"more cells across than the grid numbers", joined({clump({0, 0, 0}, 0.3, 200), clump({1e13, 0, 0}, 0.3, 200)}), 0.2},
      {"cells at the grid's limit", cell_edges_far_out(), 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(grid(c.points, c.eps), sequential(c.points, c.eps));
  }
}

TEST(Clustering, StopsWhenAsked) {
  const std::vector<Point3> points = scanned_pole();
  int asked = 0;
  EXPECT_FALSE(dbscan(points, 0.2, [&] { return ++asked == 2; }));
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(dbscan(points, 0.2, [] { return false; }));
}

}  // namespace
}  // namespace zavo::classify
