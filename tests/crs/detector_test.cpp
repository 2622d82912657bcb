/*
 * Tests how an EPSG code is read from a header's CRS records. horizontal_epsg_from_geotiff parses
 * a GeoTIFF key directory and horizontal_epsg_from_wkt parses WKT bytes. detect_horizontal_epsg
 * picks which records of a header to read and whose result wins. Inputs are built in memory:
 * u16_bytes writes little-endian 16-bit values, key_directory prepends the directory header to the
 * key entries, and record and wkt_record wrap bytes in VLRs. Each test runs a table of cases
 * against an expected code or CrsError kind, and the last test pins the exact message of every
 * kind.
 */
#include "crs/detector.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace zavo::crs {
namespace {

using Kind = CrsErrorKind;

// Writes each value low byte first, e.g. 3072 (0x0C00) becomes the bytes 0x00 then 0x0C.
std::vector<std::uint8_t> u16_bytes(std::initializer_list<std::uint16_t> values) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t v : values) {
    bytes.push_back(static_cast<std::uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return bytes;
}

// A key directory of version 1.1.0 holding the given keys (id, location, count, value each).
std::vector<std::uint8_t> key_directory(std::initializer_list<std::array<std::uint16_t, 4>> keys) {
  // The fourth header value is the key count, whose low byte sits at byte offset 6. The case "more
  // keys announced than held" overwrites that byte.
  std::vector<std::uint8_t> bytes = u16_bytes({1, 1, 0, static_cast<std::uint16_t>(keys.size())});
  for (const auto& k : keys) {
    auto entry = u16_bytes({k[0], k[1], k[2], k[3]});
    bytes.insert(bytes.end(), entry.begin(), entry.end());
  }
  return bytes;
}

// Builds a record with the given payload and an empty description, so records can carry real
// directories or WKT.
las::Vlr record(std::string user_id, std::uint16_t record_id, std::vector<std::uint8_t> data) {
  las::Vlr vlr;
  vlr.user_id = std::move(user_id);
  vlr.record_id = record_id;
  vlr.data = std::move(data);
  return vlr;
}

// Wraps the WKT text in a LASF_Projection/2112 record; no NUL is appended.
las::Vlr wkt_record(std::string_view wkt) {
  return record("LASF_Projection", 2112, std::vector<std::uint8_t>(wkt.begin(), wkt.end()));
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

// A complete WKT 1 for EPSG 26915, with authority codes on every node. It serves as the reference
// good input and as the horizontal part of the compound case.
constexpr std::string_view kUtm15Wkt =
    R"(PROJCS["NAD83 / UTM zone 15N",GEOGCS["NAD83",DATUM["North_American_Datum_1983",SPHEROID["GRS 1980",6378137,298.257222101,AUTHORITY["EPSG","7019"]],AUTHORITY["EPSG","6269"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AUTHORITY["EPSG","4269"]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],PARAMETER["central_meridian",-93],PARAMETER["scale_factor",0.9996],PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Easting",EAST],AXIS["Northing",NORTH],AUTHORITY["EPSG","26915"]])";

// Cuts each ",AUTHORITY[...]" node up to its first closing bracket. That is enough because
// authority nodes hold no nested brackets. The result tests identification by definition alone.
std::string without_authorities(std::string_view wkt) {
  std::string text(wkt);
  for (auto at = text.find(",AUTHORITY["); at != std::string::npos; at = text.find(",AUTHORITY[")) {
    text.erase(at, text.find(']', at) - at + 1);
  }
  return text;
}

// Model type 1 selects the projected key 3072 and model type 2 the geographic key 2048; without a
// model type, the first system key decides. Code 32767 means user defined. A code located in the
// 34736 or 34737 record, or parameters only, is unsupported. An unknown location, a count other
// than 1 or code 0 is an invalid key. A directory that cannot be read, or that names no system, is
// unparsable.
TEST(GeotiffKeys, CodesAndErrors) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> directory;
    std::expected<std::uint16_t, CrsError> expected;
  };
  const auto err = [](Kind k) { return std::unexpected(CrsError{k}); };
  const std::vector<Case> cases{
      {"projected",
       key_directory({{1024, 0, 1, 1}, {1025, 0, 1, 1}, {3072, 0, 1, 32615}, {3076, 0, 1, 9001}}), 32615},
      {"geographic", key_directory({{1024, 0, 1, 2}, {2048, 0, 1, 4326}, {2049, 34737, 7, 0}}), 4326},
      {"geographic model ignores a projected key",
       key_directory({{1024, 0, 1, 2}, {2048, 0, 1, 4269}, {3072, 0, 1, 26915}}), 4269},
      {"no model type, projected key first", key_directory({{2048, 0, 1, 4269}, {3072, 0, 1, 26915}}), 26915},
      {"no model type, geographic key", key_directory({{2048, 0, 1, 4269}}), 4269},
      {"all-zero padding entries",
       key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 32617}, {0, 0, 0, 0}, {0, 0, 0, 0}}), 32617},
      {"trailing bytes after the keys",
       [] {
         // Eight zero bytes after the announced keys must be ignored.
         auto d = key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 26916}});
         d.resize(d.size() + 8, 0);
         return d;
       }(),
       26916},
      {"user defined projected", key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 32767}, {3078, 34736, 1, 2}}),
       err(Kind::UserDefinedCrs)},
      {"user defined geographic", key_directory({{1024, 0, 1, 2}, {2048, 0, 1, 32767}}),
       err(Kind::UserDefinedCrs)},
      {"code in the double record", key_directory({{1024, 0, 1, 1}, {3072, 34736, 1, 0}}),
       err(Kind::GeotiffStringDoubleData)},
      {"code in the ASCII record", key_directory({{1024, 0, 1, 2}, {2048, 34737, 5, 0}}),
       err(Kind::GeotiffStringDoubleData)},
      {"only parameters, no code", key_directory({{1024, 0, 1, 1}, {3078, 34736, 1, 0}, {3079, 34736, 1, 1}}),
       err(Kind::GeotiffStringDoubleData)},
      {"code at an unknown tag", key_directory({{1024, 0, 1, 1}, {3072, 1234, 1, 0}}),
       err(Kind::InvalidGeotiffKey)},
      {"code with count 2", key_directory({{1024, 0, 1, 1}, {3072, 0, 2, 26915}}),
       err(Kind::InvalidGeotiffKey)},
      {"undefined code 0", key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 0}}), err(Kind::InvalidGeotiffKey)},
      {"projected model without a projected key", key_directory({{1024, 0, 1, 1}, {2048, 0, 1, 4269}}),
       err(Kind::UnparsableGeotiff)},
      {"no system key, citations only",
       key_directory({{1025, 0, 1, 2}, {2049, 34737, 4, 0}, {3076, 0, 1, 9001}}),
       err(Kind::UnparsableGeotiff)},
      {"no keys", key_directory({}), err(Kind::UnparsableGeotiff)},
      {"empty", {}, err(Kind::UnparsableGeotiff)},
      {"shorter than its header", u16_bytes({1, 1, 0}), err(Kind::UnparsableGeotiff)},
      {"more keys announced than held",
       [] {
         auto d = key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 26915}});
         // The directory now announces 3 keys but holds only 2.
         d[6] = 3;
         return d;
       }(),
       err(Kind::UnparsableGeotiff)},
      {"key count 65535 on a short record", u16_bytes({1, 1, 0, 0xFFFF, 3072, 0, 1, 26915}),
       err(Kind::UnparsableGeotiff)},
      {"a key cut in half",
       [] {
         auto d = key_directory({{3072, 0, 1, 26915}});
         // Dropping 3 bytes leaves only 5 of the sole entry's 8 bytes.
         d.resize(d.size() - 3);
         return d;
       }(),
       err(Kind::UnparsableGeotiff)},
      {"directory version 2", u16_bytes({2, 1, 0, 1, 3072, 0, 1, 26915}), err(Kind::UnparsableGeotiff)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(horizontal_epsg_from_geotiff(c.directory), c.expected) << c.what;
  }
}

// Authority codes, trailing NULs, compound systems, TOWGS84-bound systems, WKT 2 and definitions
// without authorities all resolve to a horizontal code. A custom projection counts as user
// defined. Vertical-only, geocentric, non-WKT, truncated, empty, NUL-broken and invalid UTF-8
// inputs are unparsable.
TEST(WktText, CodesAndErrors) {
  const std::string compound =
      std::string(R"(COMPD_CS["NAD83 / UTM zone 15N + NAVD88 height",)") + std::string(kUtm15Wkt) +
      R"(,VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5703"]]])";
  // Only trailing NULs are tolerated. The "NUL inside" case puts one at byte 40, and that input
  // must fail.
  const std::string with_nuls = std::string(kUtm15Wkt) + std::string(3, '\0');
  const std::string custom =
      R"(PROJCS["my grid",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",12.5],PARAMETER["central_meridian",-93.25],PARAMETER["scale_factor",0.99],PARAMETER["false_easting",1234],PARAMETER["false_northing",567],UNIT["metre",1]])";
  const std::string towgs84 =
      R"(GEOGCS["DHDN",DATUM["Deutsches_Hauptdreiecksnetz",SPHEROID["Bessel 1841",6377397.155,299.1528128,AUTHORITY["EPSG","7004"]],TOWGS84[598.1,73.7,418.2,0.202,0.045,-2.455,6.7],AUTHORITY["EPSG","6314"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["degree",0.0174532925199433,AUTHORITY["EPSG","9122"]],AUTHORITY["EPSG","4314"]])";
  const std::string vertical =
      R"(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5703"]])";
  const std::string geocentric =
      R"(GEOCCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",6378137,298.257223563,AUTHORITY["EPSG","7030"]],AUTHORITY["EPSG","6326"]],PRIMEM["Greenwich",0,AUTHORITY["EPSG","8901"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Geocentric X",OTHER],AXIS["Geocentric Y",OTHER],AXIS["Geocentric Z",NORTH],AUTHORITY["EPSG","4978"]])";
  std::string bad_utf8(kUtm15Wkt);
  // Byte 10 lies inside the quoted name. 0xC3 starts a two-byte UTF-8 sequence, and the ASCII byte
  // after it cannot continue it, so the text is invalid UTF-8.
  bad_utf8[10] = '\xC3';

  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::expected<std::uint16_t, CrsError> expected;
  };
  const auto err = [](Kind k) { return std::unexpected(CrsError{k}); };
  const std::vector<Case> cases{
      {"projected with authority", bytes_of(kUtm15Wkt), 26915},
      {"trailing NULs", bytes_of(with_nuls), 26915},
      {"compound gives its horizontal part", bytes_of(compound), 26915},
      {"TOWGS84 (bound) geographic", bytes_of(towgs84), 4314},
      {"no authority, identified by definition", bytes_of(without_authorities(kUtm15Wkt)), 26915},
      {"WKT 2",
       bytes_of(
           R"(GEOGCRS["WGS 84",DATUM["World Geodetic System 1984",ELLIPSOID["WGS 84",6378137,298.257223563]],CS[ellipsoidal,2],AXIS["latitude",north,ANGLEUNIT["degree",0.0174532925199433]],AXIS["longitude",east,ANGLEUNIT["degree",0.0174532925199433]],ID["EPSG",4326]])"),
       4326},
      {"custom projection", bytes_of(custom), err(Kind::UserDefinedCrs)},
      {"vertical only", bytes_of(vertical), err(Kind::UnparsableWkt)},
      {"geocentric", bytes_of(geocentric), err(Kind::UnparsableWkt)},
      {"not WKT", bytes_of("+proj=utm +zone=15 +datum=NAD83"), err(Kind::UnparsableWkt)},
      {"an EPSG name is not WKT", bytes_of("EPSG:26915"), err(Kind::UnparsableWkt)},
      {"truncated", bytes_of(kUtm15Wkt.substr(0, 120)), err(Kind::UnparsableWkt)},
      {"only NULs", std::vector<std::uint8_t>(16, 0), err(Kind::UnparsableWkt)},
      {"empty", {}, err(Kind::UnparsableWkt)},
      {"NUL inside",
       [] {
         auto d = bytes_of(kUtm15Wkt);
         d[40] = 0;
         return d;
       }(),
       err(Kind::UnparsableWkt)},
      {"invalid UTF-8", bytes_of(bad_utf8), err(Kind::UnparsableWkt)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(horizontal_epsg_from_wkt(c.data), c.expected) << c.what;
  }
}

// Only records with user id LASF_Projection are considered, in any letter case but without a
// trailing blank, and VLRs and EVLRs alike. A 2112 WKT record is tried first and wins. GeoTIFF
// keys are used only when the WKT cannot be parsed, and when both fail the WKT's error is
// reported. Only the first WKT record counts, even if a later one would parse. A 34736 record
// without a key directory is unparsable.
TEST(Detector, ChoosesAmongTheHeaderRecords) {
  const auto utm15_keys = key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 26915}});
  const auto geographic_keys = key_directory({{1024, 0, 1, 2}, {2048, 0, 1, 4326}});
  const auto user_keys = key_directory({{1024, 0, 1, 1}, {3072, 0, 1, 32767}});
  struct Case {
    const char* what;
    std::vector<las::Vlr> vlrs, evlrs;
    std::expected<std::uint16_t, CrsError> expected;
  };
  const auto err = [](Kind k) { return std::unexpected(CrsError{k}); };
  const std::vector<Case> cases{
      {"no records", {record("LASF_Spec", 4, {})}, {}, err(Kind::NoCrsRecords)},
      {"a liblas WKT record is not read",
       {record("liblas", 2112, bytes_of(kUtm15Wkt))},
       {},
       err(Kind::NoCrsRecords)},
      {"wrong record id",
       {record("LASF_Projection", 2111, bytes_of(kUtm15Wkt))},
       {},
       err(Kind::NoCrsRecords)},
      {"user id with a trailing blank",
       {record("LASF_Projection ", 2112, bytes_of(kUtm15Wkt))},
       {},
       err(Kind::NoCrsRecords)},
      {"GeoTIFF keys", {record("LASF_Projection", 34735, utm15_keys)}, {}, 26915},
      {"user id in other letter case", {record("lasf_PROJECTION", 34735, utm15_keys)}, {}, 26915},
      {"GeoTIFF keys as an EVLR", {}, {record("LASF_Projection", 34735, utm15_keys)}, 26915},
      {"WKT as an EVLR", {}, {wkt_record(kUtm15Wkt)}, 26915},
      {"parameters without a key directory",
       {record("LASF_Projection", 34736, std::vector<std::uint8_t>(8, 0))},
       {},
       err(Kind::UnparsableGeotiff)},
      {"WKT wins over GeoTIFF",
       {record("LASF_Projection", 34735, geographic_keys), wkt_record(kUtm15Wkt)},
       {},
       26915},
      {"unreadable WKT falls back to GeoTIFF",
       {wkt_record("garbage"), record("LASF_Projection", 34735, utm15_keys)},
       {},
       26915},
      {"both unusable: the WKT's error",
       {wkt_record("garbage"), record("LASF_Projection", 34735, user_keys)},
       {},
       err(Kind::UnparsableWkt)},
      {"the first WKT record counts",
       {wkt_record("garbage")},
       {wkt_record(kUtm15Wkt)},
       err(Kind::UnparsableWkt)},
  };
  for (const Case& c : cases) {
    las::LasHeader header;
    header.vlrs = c.vlrs;
    header.evlrs = c.evlrs;
    EXPECT_EQ(detect_horizontal_epsg(header), c.expected) << c.what;
  }
}

// Each error kind has one fixed sentence, compared exactly. Rewording a message means changing
// this table too.
TEST(Detector, MessagesAreTheDocumentedSentences) {
  const std::vector<std::pair<Kind, const char*>> messages{
      {Kind::NoCrsRecords, "The header does not contain any CRS VLRs"},
      {Kind::UserDefinedCrs, "Parsing of User Defined CRS not implemented"},
      {Kind::UnparsableWkt, "Unable to parse the found WKT-CRS (E)VLR"},
      {Kind::UnparsableGeotiff, "Unable to parse the found Geotiff (E)VLR(s)"},
      {Kind::InvalidGeotiffKey, "Invalid key for Geotiff data"},
      {Kind::GeotiffStringDoubleData,
       "The CRS parser does not handle CRS's defined by Geotiff String and Double data"},
  };
  for (const auto& [kind, text] : messages) EXPECT_EQ(CrsError{kind}.message(), text);
}

}  // namespace
}  // namespace zavo::crs
