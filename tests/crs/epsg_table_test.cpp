/*
 * Tests the built-in EPSG table that find_epsg_entry searches. For a few horizontal systems it
 * checks the entry's WKT, PROJ string and angular unit. Codes of other kinds of object must be
 * absent, and concurrent first lookups must all return the same entry pointer.
 */
#include "crs/epsg_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "crs/projection.hpp"

namespace zavo::crs {
namespace {

TEST(EpsgTable, HoldsHorizontalSystemsWithGdalWkt1) {
  struct Case {
    std::uint16_t code;
    const char* wkt_start;
    const char* proj_part;
  };
  for (const Case& c : {
           Case{4326, R"w(GEOGCS["WGS 84",DATUM["WGS_1984",)w", "+proj=longlat +datum=WGS84"},
           Case{4979, R"w(GEOGCS["WGS 84",)w", "+proj=longlat"},  // geographic 3D
           Case{26915, R"w(PROJCS["NAD83 / UTM zone 15N",GEOGCS["NAD83",)w", "+proj=utm +zone=15"},
           Case{32615, R"w(PROJCS["WGS 84 / UTM zone 15N",)w", "+proj=utm +zone=15 +datum=WGS84"},
           Case{2994, R"w(PROJCS["NAD83(HARN) / Oregon GIC Lambert (ft)",)w", "+units=ft"},
           Case{3857, R"w(PROJCS["WGS 84 / Pseudo-Mercator",)w", "+proj=merc"},
       }) {
    // A missing entry stops only this case. The WKT must be a single line ending in its own EPSG
    // authority, and Projection must accept its PROJ string.
    const EpsgEntry* entry = find_epsg_entry(c.code);
    ASSERT_NE(entry, nullptr) << c.code;
    EXPECT_TRUE(entry->wkt.starts_with(c.wkt_start)) << c.code << ": " << entry->wkt;
    EXPECT_EQ(entry->wkt.find('\n'), std::string::npos) << c.code;
    EXPECT_TRUE(entry->wkt.ends_with("AUTHORITY[\"EPSG\",\"" + std::to_string(c.code) + "\"]]"))
        << entry->wkt;
    EXPECT_NE(entry->proj_string.find(c.proj_part), std::string::npos)
        << c.code << ": " << entry->proj_string;
    EXPECT_TRUE(Projection::from_proj_string(entry->proj_string).has_value()) << entry->proj_string;
  }
}

TEST(EpsgTable, GeographicSystemsTellTheAnglesTheyMeasureIn) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {4326, "degrees"}, {4979, "degrees"}, {4269, "degrees"}, {4807, "grads"},  // NTF (Paris) is in grads
      {32615, ""},       {2994, ""},        {3857, ""},
  };
  // Geographic entries name their angle unit as a plural word; projected entries hold an empty
  // string.
  for (const auto& [code, unit] : cases) {
    const EpsgEntry* entry = find_epsg_entry(code);
    ASSERT_NE(entry, nullptr) << code;
    EXPECT_EQ(entry->angular_unit, unit) << code;
  }
}

TEST(EpsgTable, HoldsNothingElse) {
  // Unused codes, vertical (3855, 5703), compound (5498), geocentric (4978), a datum (6326), a unit (9001)
  // and an ellipsoid (7030) code: none is a horizontal system.
  for (std::uint16_t code : {0, 1, 65535, 3855, 5703, 5498, 4978, 6326, 9001, 7030}) {
    EXPECT_EQ(find_epsg_entry(code), nullptr) << code;
  }
}

// Six threads look up 32633 at once. Each thread, and a later lookup too, must get the same
// pointer, which shows the entry is built once rather than per call.
TEST(EpsgTable, EntriesAreMadeOnceAndSharedAcrossThreads) {
  std::vector<const EpsgEntry*> seen(6);
  {
    // The jthreads join when this block ends, before seen is read.
    std::vector<std::jthread> threads;
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = find_epsg_entry(32633); });
  }
  ASSERT_NE(seen[0], nullptr);
  for (const EpsgEntry* entry : seen) EXPECT_EQ(entry, seen[0]);
  EXPECT_EQ(find_epsg_entry(32633), seen[0]);
}

}  // namespace
}  // namespace zavo::crs
