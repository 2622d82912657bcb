// The writer's nodes against the placement rules carried out plainly, point by point, on the same stream:
// every node must hold exactly the points the rules give it, whatever the number of threads, and every
// chunk must list its points by GPS time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "copc/reader.hpp"
#include "copc/writer.hpp"
#include "fixtures.hpp"
#include "las/file_io.hpp"
#include "laz/laz.hpp"
#include "support/test_support.hpp"

namespace zavo::copc {
namespace {

using Records = std::vector<std::vector<std::uint8_t>>;

// The rules as written: a stack walk from the root with inclusive cubes, a set of packed cell keys, greedy
// filling for the points past the expected count.
class Rules {
 public:
  Rules(const Bounds& cube, const CopcInfo& info) : cube_(cube), info_(info) {}

  void stochastic(const las::LasPoint& p, std::int32_t levels) {
    std::vector<VoxelKey> stack{{0, 0, 0, 0}}, candidates;
    while (!stack.empty()) {
      const VoxelKey k = stack.back();
      stack.pop_back();
      if (!inside(k, p)) continue;
      if (!split_.contains(k) && k.level < levels) split_.insert(k);
      candidates.push_back(k);
      if (split_.contains(k))
        for (int i = 0; i < 8; ++i) stack.push_back(k.child(i));
    }
    VoxelKey chosen = candidates.back();
    for (const VoxelKey& k : candidates) {
      if (cells_.insert(cell(p, k.level)).second) {
        chosen = k;
        break;
      }
    }
    nodes[chosen].push_back(p);
  }

  void greedy(const las::LasPoint& p) {
    std::vector<VoxelKey> stack{{0, 0, 0, 0}};
    while (!stack.empty()) {
      const VoxelKey k = stack.back();
      stack.pop_back();
      if (!inside(k, p)) continue;
      if (nodes[k].size() < 8192) {
        nodes[k].push_back(p);
        return;
      }
      split_.insert(k);
      for (int i = 0; i < 8; ++i) stack.push_back(k.child(i));
    }
  }

  std::map<VoxelKey, std::vector<las::LasPoint>> nodes;

 private:
  bool inside(const VoxelKey& k, const las::LasPoint& p) const {
    const double side = (cube_.max.x - cube_.min.x) / std::pow(2.0, k.level);
    auto within = [&](double v, double min, std::int32_t i) {
      return v >= min + i * side && v <= min + (i + 1.0) * side;
    };
    return within(p.x, cube_.min.x, k.x) && within(p.y, cube_.min.y, k.y) && within(p.z, cube_.min.z, k.z);
  }
  std::uint64_t cell(const las::LasPoint& p, std::int32_t level) const {
    const double n = level == 0 ? 147 : 221 * std::pow(2.0, level), w = 2 * info_.halfsize;
    auto index = [&](double v, double centre) -> std::uint64_t {
      const double i = std::floor((v - (centre - info_.halfsize)) * n / w);
      return i < 0 ? 0 : i > n - 1 ? static_cast<std::uint64_t>(n - 1) : static_cast<std::uint64_t>(i);
    };
    return (static_cast<std::uint64_t>(level) << 60) | (index(p.x, info_.center_x) << 40) |
           (index(p.y, info_.center_y) << 20) | index(p.z, info_.center_z);
  }
  Bounds cube_;
  CopcInfo info_;
  std::set<VoxelKey> split_;
  std::set<std::uint64_t> cells_;
};

// A thin slab of points on the 0.01 grid, a tenth of them on node faces of every level, and clusters of
// copies that take every cell of their path; GPS times come in threes, so that chunks hold equal times.
std::vector<las::LasPoint> stream(const las::LasHeader& h, std::size_t n) {
  std::vector<las::LasPoint> out;
  std::uint64_t s = 99;
  auto next = [&](std::uint64_t m) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return (s >> 33) % m;
  };
  for (std::size_t i = 0; i < n; ++i) {
    double x = static_cast<double>(next(10001)) / 100, y = static_cast<double>(next(10001)) / 100;
    double z = static_cast<double>(next(301)) / 100;
    if (i % 10 == 0)
      (i % 20 == 0 ? x : y) =
          100.0 / static_cast<double>(1 << next(4)) * static_cast<double>(next(2) + 1) / 2;
    if (i % 50 < 3) x = 37.5, y = 62.5, z = 1;  // the same spot, again and again
    auto p = testing::make_point(h, x, y, z, static_cast<double>(i / 3));
    p.intensity = static_cast<std::uint16_t>(next(65536));
    out.push_back(std::move(p));
  }
  return out;
}

struct Written {
  std::vector<std::uint8_t> bytes;
  std::map<VoxelKey, Records> nodes;  // each chunk's records, in chunk order
};

Written write(const std::filesystem::path& path, const las::LasHeader& h,
              const std::vector<las::LasPoint>& points, std::int32_t num_points, unsigned threads,
              Bounds* cube = nullptr, CopcInfo* info = nullptr) {
  Written out;
  auto w = CopcWriter::from_path(path, h);
  EXPECT_TRUE(w) << w.error().message;
  if (!w) return out;
  w->set_worker_threads(threads);
  if (cube) *cube = w->root().bounds;
  if (info) *info = w->copc_info();
  auto written = w->write(testing::source_of(points), num_points);
  EXPECT_TRUE(written) << written.error().message;
  out.bytes = test::read_bytes(path);
  auto reader = CopcReader::open(path);
  EXPECT_TRUE(reader) << reader.error().message;
  if (!reader) return out;
  auto decoder = laz::ChunkDecompressor::create(reader->laz_vlr());
  const std::size_t len = reader->laz_vlr().record_size();
  for (const Entry& e : w->entries()) {
    std::vector<std::uint8_t> records(static_cast<std::size_t>(e.point_count) * len);
    EXPECT_TRUE(decoder->decompress({out.bytes.data() + e.offset, static_cast<std::size_t>(e.byte_size)},
                                    static_cast<std::uint64_t>(e.point_count), records));
    auto& node = out.nodes[e.key];
    EXPECT_TRUE(node.empty()) << "two chunks for one node";
    for (std::size_t i = 0; i < records.size(); i += len)
      node.emplace_back(records.begin() + i, records.begin() + i + len);
  }
  return out;
}

double gps_of(const std::vector<std::uint8_t>& record) {
  double t;
  std::memcpy(&t, record.data() + 22, 8);
  return t;
}

TEST(Placement, EveryNodeHoldsWhatTheRulesGiveItInGpsOrderOnAnyThreadCount) {
  test::TempDir dir;
  auto h = testing::make_header(6, {100, 100, 3});
  const std::size_t stochastic_points = 250000;             // enough for placement on threads
  const auto points = stream(h, stochastic_points + 5000);  // the last ones placed greedily
  Bounds cube;
  CopcInfo info;
  const Written one = write(dir / "one.copc.laz", h, points, stochastic_points, 1, &cube, &info);
  for (unsigned threads : {3u, 8u})
    EXPECT_EQ(write(dir / "many.copc.laz", h, points, stochastic_points, threads).bytes, one.bytes)
        << threads;

  Rules rules(cube, info);
  const auto levels = static_cast<std::int32_t>(expected_levels(stochastic_points, 8192));
  ASSERT_GE(levels, 3);
  for (std::size_t i = 0; i < points.size(); ++i)
    i < stochastic_points ? rules.stochastic(points[i], levels) : rules.greedy(points[i]);

  std::size_t compared = 0;
  for (const auto& [key, expected_points] : rules.nodes) {
    if (expected_points.empty()) continue;
    Records expected;
    for (const auto& p : expected_points) {
      std::vector<std::uint8_t> record(h.point_format.len());
      ASSERT_TRUE(las::encode_point(p, h.point_format, h.transforms, record));
      expected.push_back(std::move(record));
    }
    ASSERT_TRUE(one.nodes.contains(key)) << key.level << "-" << key.x << "-" << key.y << "-" << key.z;
    Records got = one.nodes.at(key);
    // In the chunk: GPS time first, equal times by their bytes.
    for (std::size_t i = 1; i < got.size(); ++i) {
      ASSERT_LE(gps_of(got[i - 1]), gps_of(got[i]));
      if (gps_of(got[i - 1]) == gps_of(got[i])) {
        ASSERT_LT(got[i - 1], got[i]);
      }
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected) << key.level << "-" << key.x << "-" << key.y << "-" << key.z;
    compared += got.size();
  }
  EXPECT_EQ(compared, points.size());
  EXPECT_EQ(one.nodes.size(),
            static_cast<std::size_t>(std::count_if(rules.nodes.begin(), rules.nodes.end(),
                                                   [](const auto& n) { return !n.second.empty(); })));
  // The stream reached every level, and every cell of some paths was taken.
  std::set<std::int32_t> levels_used;
  for (const auto& [key, records] : one.nodes) levels_used.insert(key.level);
  EXPECT_EQ(static_cast<std::int32_t>(levels_used.size()), levels + 1);
}

}  // namespace
}  // namespace zavo::copc
