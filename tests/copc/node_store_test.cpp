#include "copc/detail/node_store.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <tuple>

#include "copc/detail/cell_store.hpp"
#include "support/test_support.hpp"

namespace zavo::copc::detail {
namespace {

TEST(CellTable, BehavesAsASetAcrossGrowth) {
  // Hashed all along, and past the size where a bitmap takes over.
  for (std::uint32_t n : {100000u, 700000u}) {
    CellTable table;
    std::vector<std::uint32_t> keys = {0, (1u << 24) - 1, 220u << 16, 42};
    for (std::uint32_t i = 1; i <= n; ++i) keys.push_back((i * 2654435761u) & ((1u << 24) - 1));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), std::mt19937(n));
    for (auto k : keys) EXPECT_TRUE(table.insert(k));
    for (auto k : keys) EXPECT_FALSE(table.insert(k));
    EXPECT_EQ(table.size(), keys.size());
    for (auto k : keys) EXPECT_TRUE(table.contains(k));
    EXPECT_FALSE(table.contains(7));
    // Dense: well under 8 bytes per cell.
    EXPECT_LT(table.capacity_bytes(), keys.size() * 8);
  }
}

TEST(CellStore, BehavesAsASetAcrossLevelsAndNodes) {
  CellStore cells;
  // Levels 0 to 9 at the far corner of their grids, and some deeper ones.
  std::vector<std::pair<std::int32_t, CellIndex>> keys;
  for (std::int32_t level = 0; level < 32; ++level) {
    const std::uint64_t n = level == 0 ? 147 : 221ull << level;
    keys.push_back({level, {n - 1, n - 1, n - 1}});
    keys.push_back({level, {0, 0, 0}});
  }
  for (std::uint64_t i = 1; i <= 100000; ++i)
    keys.push_back({5, {(i * 2654435761u) % 7072, i % 7072, (i * 7) % 7072}});
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.x, a.second.y, a.second.z) <
           std::tie(b.first, b.second.x, b.second.y, b.second.z);
  });
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) {
                           return a.first == b.first && a.second.x == b.second.x &&
                                  a.second.y == b.second.y && a.second.z == b.second.z;
                         }),
             keys.end());
  for (const auto& [level, c] : keys) EXPECT_TRUE(cells.insert(level, c));
  for (const auto& [level, c] : keys) EXPECT_FALSE(cells.insert(level, c));
  EXPECT_EQ(cells.size(), keys.size());
  for (const auto& [level, c] : keys) EXPECT_TRUE(cells.contains(level, c));
  EXPECT_FALSE(cells.contains(5, {7, 7, 7000}));
  EXPECT_FALSE(cells.contains(4, {1, 2, 3}));
}

las::PointFormat format_of(std::uint8_t number, std::uint16_t extra) {
  auto f = *las::PointFormat::from_number(number);
  f.extra_bytes = extra;
  return f;
}

// Records whose fields jump by anything from nothing to the full range, so that every width and every
// wrap-around of a difference is met.
std::vector<std::uint8_t> random_records(std::size_t count, std::size_t len, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(count * len);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* r = out.data() + i * len;
    if (i > 0 && rng() % 3 != 0) {
      std::memcpy(r, r - len, len);  // a neighbour: change a few bytes by a little
      for (int k = 0; k < 3; ++k) r[rng() % len] += static_cast<std::uint8_t>(rng() % 5);
    } else {
      for (std::size_t b = 0; b < len; ++b) r[b] = static_cast<std::uint8_t>(rng());
      if (rng() % 4 == 0) std::memset(r, 0xFF, len);
    }
  }
  return out;
}

TEST(RecordPacking, BlocksUnpackToTheirRecordsForEveryOutputFormat) {
  for (auto [number, extra] : {std::pair{6, 0}, std::pair{7, 3}, std::pair{8, 0}, std::pair{6, 13}}) {
    const RecordPacking packing(
        format_of(static_cast<std::uint8_t>(number), static_cast<std::uint16_t>(extra)));
    const std::size_t len = packing.record_len();
    const auto records = random_records(500, len, static_cast<std::uint64_t>(number * 100 + extra));
    // Blocks of every size, each coded against the last record of the block before.
    std::vector<std::uint8_t> packed;
    std::size_t done = 0;
    for (std::size_t size = 1; done < 500; size = size % RecordPacking::kBlockRecords + 1) {
      const std::size_t n = std::min(size, 500 - done);
      packing.pack(records.data() + done * len, n, done == 0 ? nullptr : records.data() + (done - 1) * len,
                   packed);
      done += n;
    }
    const std::size_t packed_size = packed.size();
    packed.resize(packed_size + 8);
    std::vector<std::uint8_t> out;
    out.reserve(records.size());
    for (std::size_t at = 0; at < packed_size;)
      at += packing.unpack(packed.data() + at, out.empty() ? nullptr : out.data() + out.size() - len, out);
    EXPECT_EQ(out, records) << "format " << number << " extra " << extra;
  }
}

TEST(NodeRecords, GiveEveryRecordBackInGpsTimeThenByteOrder) {
  const RecordPacking packing(format_of(6, 0));
  const std::size_t len = packing.record_len();
  // Times with both signs, NaN among them, and runs of equal times with different bytes; one time for most
  // records (a run far longer than a pulse's returns); times rising with the records.
  for (int pattern : {0, 1, 2}) {
    auto records = random_records(1000, len, 7);
    for (std::size_t i = 0; i < 1000; ++i) {
      double t = i % 10 == 0 ? -1.5 * static_cast<double>(i) : static_cast<double>(i % 97) * 0.25;
      if (pattern == 1) t = i % 100 == 0 ? static_cast<double>(i) : 42.0;
      if (pattern == 2) t = static_cast<double>(i);
      if (i == 500 && pattern != 2) t = std::nan("");
      std::memcpy(records.data() + i * len + kGpsTimeOffset, &t, sizeof t);
    }
    std::vector<std::vector<std::uint8_t>> expected;
    for (std::size_t i = 0; i < 1000; ++i)
      expected.emplace_back(records.begin() + i * len, records.begin() + (i + 1) * len);
    std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
      const auto ka = gps_order_key(a.data()), kb = gps_order_key(b.data());
      return ka != kb ? ka < kb : a < b;
    });
    for (std::uint64_t seed : {0, 1, 2}) {
      // Appended in different orders (seed 0: as they are): the same records come back in the same order.
      std::vector<std::size_t> order(1000);
      for (std::size_t i = 0; i < 1000; ++i) order[i] = i;
      if (seed != 0) std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
      NodeRecords node;
      for (std::size_t i : order) node.append(records.data() + i * len, packing, nullptr);
      EXPECT_EQ(node.count(), 1000u);
      std::vector<std::uint8_t> out;
      SortScratch scratch;
      ASSERT_TRUE(node.take_sorted(packing, out, scratch));
      ASSERT_EQ(out.size(), records.size());
      for (std::size_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(std::equal(expected[i].begin(), expected[i].end(), out.begin() + i * len)) << i;
      EXPECT_EQ(node.count(), 0u);
    }
  }
  // Negative times come before positive ones, in numeric order.
  double a = -2.0, b = -1.0, c = 0.5;
  std::uint8_t ra[30]{}, rb[30]{}, rc[30]{};
  std::memcpy(ra + kGpsTimeOffset, &a, 8), std::memcpy(rb + kGpsTimeOffset, &b, 8),
      std::memcpy(rc + kGpsTimeOffset, &c, 8);
  EXPECT_LT(gps_order_key(ra), gps_order_key(rb));
  EXPECT_LT(gps_order_key(rb), gps_order_key(rc));
}

// A node of a hundred thousand records: the same order comes back, every record once, whether its pages
// stay in memory or wait in a spill's file; a spill's file that lost them fails the node.
TEST(NodeRecords, LargeNodesComeBackInGpsTimeThenByteOrder) {
  const RecordPacking packing(format_of(7, 0));
  const std::size_t len = packing.record_len(), n = 100000;
  auto records = random_records(n, len, 11);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>((i * 7919) % 20000);  // five records a time, scattered
    std::memcpy(records.data() + i * len + kGpsTimeOffset, &t, sizeof t);
  }
  auto record = [&](const std::vector<std::uint8_t>& v, std::size_t i) {
    return std::vector<std::uint8_t>(v.begin() + i * len, v.begin() + (i + 1) * len);
  };
  auto by_bytes = [&](const std::vector<std::uint8_t>& v) {
    std::vector<std::vector<std::uint8_t>> all;
    for (std::size_t i = 0; i < n; ++i) all.push_back(record(v, i));
    std::sort(all.begin(), all.end());
    return all;
  };
  test::TempDir dir;
  enum class Room { memory, spilled, spill_lost };
  for (Room room : {Room::memory, Room::spilled, Room::spill_lost}) {
    SCOPED_TRACE(static_cast<int>(room));
    const auto path = dir / "records.spill";
    std::unique_ptr<RecordSpill> spill;
    if (room != Room::memory) {
      const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      spill = std::make_unique<RecordSpill>(fd, 0);  // every full page leaves memory
    }
    NodeRecords node;
    for (std::size_t i = 0; i < n; ++i) node.append(records.data() + i * len, packing, spill.get());
    if (room != Room::memory) {
      EXPECT_GT(std::filesystem::file_size(path), std::size_t{1} << 20);
    }
    if (room == Room::spill_lost) std::filesystem::resize_file(path, 1000);
    std::vector<std::uint8_t> out;
    SortScratch scratch;
    auto taken = node.take_sorted(packing, out, scratch);
    if (room == Room::spill_lost) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error(), "cannot read placed records back from the temporary file: the temporary file ends early");
      EXPECT_EQ(node.count(), 0u);
      continue;
    }
    ASSERT_TRUE(taken) << taken.error();
    ASSERT_EQ(out.size(), records.size());
    for (std::size_t i = 1; i < n; ++i) {
      const auto ka = gps_order_key(out.data() + (i - 1) * len), kb = gps_order_key(out.data() + i * len);
      ASSERT_TRUE(ka < kb || (ka == kb && !(record(out, i) < record(out, i - 1)))) << i;
    }
    EXPECT_TRUE(by_bytes(out) == by_bytes(records));
  }
}

}  // namespace
}  // namespace zavo::copc::detail
