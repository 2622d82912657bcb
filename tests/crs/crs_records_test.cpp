/*
 * Tests the CRS record helpers against hand-built headers and sample files. It covers lookups of
 * EPSG definitions and projections, the small WKT text helpers, and the functions that find,
 * strip, add and detect coordinate-system records among a header's VLRs and EVLRs. record and
 * header_with_records build headers in memory, and read_header loads one from test data. ids_of
 * flattens records into "user_id/record_id" strings, so that the order and the survivors can be
 * checked in one assertion. The last test reads files written by other tools and checks that
 * detect_horizontal_epsg and detect_epsg agree; describe turns either result into comparable text.
 */
#include "crs/crs_records.hpp"

#include <gtest/gtest.h>

#include <numbers>
#include <string>
#include <vector>

#include "crs/detector.hpp"
#include "crs/epsg_table.hpp"
#include "las/file_io.hpp"
#include "las/header.hpp"
#include "support/test_support.hpp"

namespace zavo::crs {
namespace {

// Builds a record whose data is always the same three bytes. Tests can then check that kept
// records keep their payload while only the identifiers vary.
las::Vlr record(std::string user_id, std::uint16_t record_id, std::string description = {}) {
  las::Vlr vlr;
  vlr.user_id = std::move(user_id);
  vlr.record_id = record_id;
  vlr.description = std::move(description);
  vlr.data = {1, 2, 3};
  return vlr;
}

// Keys each record by user id and record id, e.g. "LASF_Projection/2112". The user id is kept
// verbatim, so a trailing blank stays visible, as in "LASF_Projection /34737".
std::vector<std::string> ids_of(const std::vector<las::Vlr>& records) {
  std::vector<std::string> ids;
  for (const las::Vlr& vlr : records) ids.push_back(vlr.user_id + "/" + std::to_string(vlr.record_id));
  return ids;
}

// Header and records only: the points (LAZ or not) are never needed here.
las::LasHeader read_header(const std::string& relative) {
  // Failures are reported with EXPECT rather than ASSERT because this function returns a value.
  // The test goes on, and the caller's own expectations then fail on the result.
  auto file = io::FileReader::open(test::testdata(relative));
  EXPECT_TRUE(file.has_value()) << relative;
  if (!file) return {};
  auto header = las::LasHeader::read(*file);
  EXPECT_TRUE(header.has_value()) << relative << ": " << (header ? "" : header.error().message);
  return header ? *header : las::LasHeader{};
}

// Flattens an expected result into text, e.g. 26915 becomes "EPSG:26915" and an error becomes its
// message. A mismatch then prints something readable.
std::string describe(const std::expected<std::uint16_t, CrsError>& result) {
  return result ? "EPSG:" + std::to_string(*result) : "error: " + result.error().message();
}

// Checks each built-in vertical code in full. The definition must be a VERT_CS whose first quoted
// name is the definition's name, with an exact length and the given unit text, ending in an EPSG
// authority with the same code. Only 5866 is a depth, with a DOWN axis.
TEST(LookupEpsgDefinition, BuiltinVerticalSystems) {
  struct Case {
    std::uint16_t code;
    const char* name;
    std::size_t wkt_length;
    const char* unit;
  };
  for (const Case& c :
       {Case{3855, "EGM2008 height", 183, R"(UNIT["metre",1,)"},
        Case{5703, "NAVD88 height", 203, R"(UNIT["metre",1,)"},
        Case{5714, "MSL height", 180, R"(UNIT["metre",1,)"},
        Case{5866, "NGVD29 depth (ftUS)", 222, R"(UNIT["US survey foot",0.304800609601219,)"},
        Case{6360, "NAVD88 height (ftUS)", 235, R"(UNIT["US survey foot",0.304800609601219,)"}}) {
    auto def = lookup_epsg_definition(c.code);
    ASSERT_TRUE(def.has_value()) << c.code;
    EXPECT_EQ(def->name, c.name);
    EXPECT_EQ(def->wkt.size(), c.wkt_length) << c.code;
    EXPECT_EQ(first_quoted_name(def->wkt), c.name);
    EXPECT_TRUE(def->wkt.starts_with("VERT_CS[\"" + std::string(c.name) + "\",VERT_DATUM[\"")) << def->wkt;
    // Every case expects the ",2005,AUTHORITY" fragment after its datum name, so a change to the
    // shared datum text shows up in all five codes.
    EXPECT_NE(def->wkt.find("\",2005,AUTHORITY[\"EPSG\",\""), std::string::npos) << def->wkt;
    EXPECT_NE(def->wkt.find(c.unit), std::string::npos) << def->wkt;
    EXPECT_EQ(def->wkt.find("Depth") != std::string::npos, c.code == 5866);
    EXPECT_EQ(def->wkt.find(",DOWN]") != std::string::npos, c.code == 5866);
    EXPECT_TRUE(def->wkt.ends_with("AUTHORITY[\"EPSG\",\"" + std::to_string(c.code) + "\"]]"));
  }
}

// A code from the EPSG table resolves to the table's own WKT. The codes 0, 1, 5498 and 65535 are
// neither built in nor in the table, and they give no definition.
TEST(LookupEpsgDefinition, TableSystemsAndUnknownCodes) {
  auto utm = lookup_epsg_definition(26915);
  ASSERT_TRUE(utm.has_value());
  EXPECT_EQ(utm->name, "NAD83 / UTM zone 15N");
  EXPECT_EQ(utm->wkt, find_epsg_entry(26915)->wkt);
  auto wgs84 = lookup_epsg_definition(4326);
  ASSERT_TRUE(wgs84.has_value());
  EXPECT_EQ(wgs84->name, "WGS 84");
  for (std::uint16_t code : {0, 1, 5498, 65535})
    EXPECT_FALSE(lookup_epsg_definition(code).has_value()) << code;
}

// Only the text between the first and second double quote counts. A backslash does not escape, so
// a"b\"c" yields b\; an empty pair yields an empty string; fewer than two quotes give nullopt.
// Non-ASCII bytes pass through as they stand.
TEST(FirstQuotedName, FirstTwoQuotesDecide) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  for (const Case& c : {Case{"", std::nullopt}, Case{"no quotes", std::nullopt},
                        Case{R"(one " only)", std::nullopt}, Case{R"(""rest")", ""},
                        Case{R"(PROJCS["NAD83 / UTM zone 15N",GEOGCS["NAD83"])", "NAD83 / UTM zone 15N"},
                        Case{R"(a"b\"c"d")", R"(b\)"}, Case{R"(x"é ü"y)", "é ü"}}) {
    EXPECT_EQ(first_quoted_name(c.text), c.expected) << c.text;
  }
}

TEST(CompoundWkt, FillsTheTemplateVerbatim) {
  // The compound name is the two names joined by " + ". The horizontal WKT and the vertical WKT
  // follow it, separated by commas.
  EXPECT_EQ(compound_wkt("NAD83 / UTM zone 15N", "NAVD88 height", "PROJCS[\"h\"]", "VERT_CS[\"v\"]"),
            R"(COMPD_CS["NAD83 / UTM zone 15N + NAVD88 height",PROJCS["h"],VERT_CS["v"]])");
  // No escaping of quotes inside the names.
  EXPECT_EQ(compound_wkt("a\"b", "", "", ""), R"(COMPD_CS["a"b + ",,])");
}

// projection_for_epsg accepts codes from the table only. The built-in vertical codes 3855 and 5703
// fail with the same "Unknown EPSG code" message as codes that nothing defines.
TEST(ProjectionForEpsg, TableCodesOnly) {
  auto utm = projection_for_epsg(26915);
  ASSERT_TRUE(utm.has_value()) << utm.error();
  auto wgs84 = projection_for_epsg(4326);
  ASSERT_TRUE(wgs84.has_value()) << wgs84.error();
  // Input is longitude first, in radians. 93° W, 45° N lies on the central meridian of UTM zone
  // 15N, so its easting must equal the false easting of 500000.
  Point3 p{-93.0 * std::numbers::pi / 180.0, 45.0 * std::numbers::pi / 180.0, 0};
  ASSERT_TRUE(transform(*wgs84, *utm, p));
  EXPECT_NEAR(p.x, 500000.0, 1e-6);

  // A built-in vertical code has a definition but no projection.
  ASSERT_TRUE(lookup_epsg_definition(3855).has_value());
  for (std::uint16_t code : {3855, 5703, 1, 65535}) {
    auto refused = projection_for_epsg(code);
    ASSERT_FALSE(refused.has_value()) << code;
    EXPECT_EQ(refused.error(), "Unknown EPSG code: " + std::to_string(code));
  }
}

// Only these records are removed: user id LASF_Projection in any letter case, with record ids
// 34735, 34736, 34737 or 2112. Id 2111, the user id with a trailing blank, liblas and LASF_Spec
// stay, in their original order.
TEST(RemoveProjectionVlrs, RemovesOnlyProjectionRecords) {
  std::vector<las::Vlr> records{record("LASF_Spec", 4),           record("LASF_PROJECTION", 34736),
                                record("LASF_Projection", 2111),  record("lasf_projection", 2112),
                                record("LASF_Projection", 34735), record("LASF_Projection ", 34737),
                                record("liblas", 2112),           record("LASF_Projection", 34737)};
  remove_projection_vlrs(records);
  EXPECT_EQ(ids_of(records), (std::vector<std::string>{"LASF_Spec/4", "LASF_Projection/2111",
                                                       "LASF_Projection /34737", "liblas/2112"}));
}

TEST(WktVlr, HoldsTheTextWithoutNul) {
  // The record holds exactly the bytes of the text, with no terminating NUL, under
  // LASF_Projection/2112 and with an empty description.
  const las::Vlr vlr = wkt_vlr("GEOGCS[\"x\"]");
  EXPECT_EQ(vlr.user_id, "LASF_Projection");
  EXPECT_EQ(vlr.record_id, 2112);
  EXPECT_EQ(vlr.description, "");
  EXPECT_EQ(std::string(vlr.data.begin(), vlr.data.end()), "GEOGCS[\"x\"]");
}

// Builds a valid version 1.4 header with point format 6. It has two projection VLRs mixed among
// other records and a projection WKT EVLR, so HeaderWithWkt can check that only the projection
// records change.
las::LasHeader header_with_records() {
  las::LasHeader header;
  header.version = {1, 4};
  header.point_format = *las::PointFormat::from_number(6);
  header.transforms = {{0.01, 100}, {0.01, 200}, {0.001, 0}};
  header.bounds = {{100, 200, 0}, {110, 210, 5}};
  header.number_of_points = 42;
  header.number_of_points_by_return[0] = 42;
  header.vlrs = {record("LASF_Spec", 4), record("LASF_Projection", 34735), record("other", 7),
                 record("LASF_Projection", 34737)};
  header.evlrs = {record("LASF_Projection", 2112), record("other", 8)};
  return header;
}

// The default gives the same result as Projection, which reads only LASF_Projection user ids in
// any letter case; Any accepts other user ids too. Records that are all NULs or not UTF-8 are
// skipped, trailing NULs are cut, and VLRs are searched before EVLRs. With Projection, the 0xFF
// record and the {0,0} record are skipped, so the EVLR "B" wins. With Any, the liblas VLR gives
// "A" first.
TEST(FindWktText, FirstUsableRecordOfTheUserIdsAsked) {
  auto wkt = [](std::string user_id, std::vector<std::uint8_t> data) {
    return las::Vlr{std::move(user_id), 2112, "", std::move(data)};
  };
  las::LasHeader header;
  header.vlrs = {record("LASF_Projection", 34735), wkt("lasf_projection", {0xFF, 'x'}),  // not UTF-8
                 wkt("LASF_Projection", {0, 0}), wkt("liblas", {'A', 0, 0}), record("other", 7)};
  header.evlrs = {wkt("LASF_PROJECTION", {'B', 0}), wkt("other", {'C'})};
  EXPECT_EQ(find_wkt_text(header), "B");
  EXPECT_EQ(find_wkt_text(header, WktUserIds::Projection), "B");
  EXPECT_EQ(find_wkt_text(header, WktUserIds::Any), "A");
  // Erasing the liblas VLR at index 3 and the LASF_PROJECTION EVLR leaves no usable projection
  // record. Only Any then finds "C" in the "other" EVLR.
  header.vlrs.erase(header.vlrs.begin() + 3);
  header.evlrs.erase(header.evlrs.begin());
  EXPECT_EQ(find_wkt_text(header), std::nullopt);
  EXPECT_EQ(find_wkt_text(header, WktUserIds::Any), "C");
}

TEST(HeaderWithWkt, ReplacesProjectionRecordsByOneWktVlr) {
  const las::LasHeader input = header_with_records();
  // Kept so the test can check that header_with_wkt leaves its input unchanged.
  const las::LasHeader before = input;
  auto result = header_with_wkt(input, "GEOGCS[\"WGS 84\"]");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(input, before);
  // The projection VLRs 34735 and 34737 and the 2112 EVLR are dropped. The new WKT record is
  // appended after the kept VLRs, not stored as an EVLR.
  EXPECT_EQ(ids_of(result->vlrs),
            (std::vector<std::string>{"LASF_Spec/4", "other/7", "LASF_Projection/2112"}));
  EXPECT_EQ(ids_of(result->evlrs), (std::vector<std::string>{"other/8"}));
  EXPECT_EQ(result->vlrs.back(), wkt_vlr("GEOGCS[\"WGS 84\"]"));
  EXPECT_EQ(result->vlrs[1], input.vlrs[2]);  // kept records keep their data

  // Everything but the records is what the input held.
  las::LasHeader expected = input;
  expected.vlrs = result->vlrs;
  expected.evlrs = result->evlrs;
  EXPECT_EQ(*result, expected);
}

// Each failure message starts with the step that failed. A 40-character system identifier fails at
// raw conversion. A version 1.2 header, with its EVLRs cleared as well, fails at the build step.
TEST(HeaderWithWkt, ReportsLibraryFailuresWithTheirStep) {
  las::LasHeader long_identifier = header_with_records();
  long_identifier.system_identifier = std::string(40, 'x');
  auto raw_failure = header_with_wkt(long_identifier, "x");
  ASSERT_FALSE(raw_failure.has_value());
  EXPECT_TRUE(raw_failure.error().starts_with("Header raw conversion: ")) << raw_failure.error();

  las::LasHeader old_version = header_with_records();
  old_version.version = {1, 2};
  old_version.evlrs.clear();
  auto build_failure = header_with_wkt(old_version, "x");
  ASSERT_FALSE(build_failure.has_value());
  EXPECT_TRUE(build_failure.error().starts_with("Header build: ")) << build_failure.error();
}

// A header counts as COPC when any VLR has the lower-case user id "copc", whatever its record id.
// It also counts when a LASF_Spec VLR mentions lower-case "copc" in its description. Upper-case
// forms do not count, and neither does a copc record present only as an EVLR.
TEST(IsCopc, VlrUserIdOrSpecDescription) {
  struct Case {
    const char* what;
    std::vector<las::Vlr> vlrs, evlrs;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {"copc user id, any record id", {record("other", 1), record("copc", 77)}, {}, true},
           {"upper-case COPC", {record("COPC", 1)}, {}, false},
           {"LASF_Spec with copc in the description", {record("LASF_Spec", 3, "the copc info")}, {}, true},
           {"LASF_Spec with COPC in the description", {record("LASF_Spec", 3, "COPC info")}, {}, false},
           {"only as an EVLR", {record("LASF_Spec", 3)}, {record("copc", 1000)}, false},
           {"nothing", {}, {}, false},
       }) {
    las::LasHeader header;
    header.vlrs = c.vlrs;
    header.evlrs = c.evlrs;
    EXPECT_EQ(is_copc(header), c.expected) << c.what;
  }
  // The same check on sample files: a COPC LAZ file must be detected, and a plain LAS file must
  // not.
  EXPECT_TRUE(is_copc(read_header("pdal/1.2-with-color.copc.laz")));
  EXPECT_FALSE(is_copc(read_header("pdal/utm15.las")));
}

TEST(DetectEpsg, FilesWrittenByOtherSoftware) {
  using Kind = CrsErrorKind;
  struct Case {
    const char* file;
    std::expected<std::uint16_t, CrsError> expected;
    const char* why;
  };
  // Wraps an error kind as an unexpected value, so that the table can mix codes and errors in one
  // field.
  const auto err = [](Kind k) { return std::unexpected(CrsError{k}); };
  const std::vector<Case> cases{
      {"pdal/utm15.las", 26915, "GeoTIFF ProjectedCSTypeGeoKey"},
      {"pdal/test_utm16.las", 26916, "GeoTIFF ProjectedCSTypeGeoKey beside double and ASCII parameters"},
      {"pdal/epsg_4326.las", 4326, "GeoTIFF geographic model and GeographicTypeGeoKey"},
      {"pdal/test_epsg_4047.las", 4047, "WKT record and GeoTIFF keys agree"},
      {"pdal/autzen-thin-srs.las", err(Kind::UserDefinedCrs),
       "GeoTIFF keys say user-defined (32767); its WKT sits in a liblas record, which is not a CRS record"},
      {"pdal/1.2-empty-geotiff-vlrs.las", err(Kind::UnparsableGeotiff),
       "the key directory holds units only and names no coordinate system"},
      {"pdal/bad-geotiff-keys.las", 32617,
       "all-zero entries pad a directory whose ProjectedCSTypeGeoKey is 32617"},
      {"laszip/autzen14_6.las", err(Kind::UserDefinedCrs),
       "an ESRI-style WKT without any system code that PROJ cannot match to an EPSG system, beside "
       "user-defined "
       "GeoTIFF keys"},
      {"pdal/1.2-with-color.copc.laz", 2991, "compound WKT (2991 + 6360): its horizontal part"},
      {"copcjs/ellipsoid.copc.laz", 3857, "projected WKT"},
      {"pdal/simple.las", err(Kind::NoCrsRecords), "no CRS record at all"},
  };
  for (const Case& c : cases) {
    const las::LasHeader header = read_header(c.file);
    // Both sides go through describe, so a mismatch prints codes or messages rather than raw
    // expected objects.
    EXPECT_EQ(describe(detect_horizontal_epsg(header)), describe(c.expected)) << c.file << ": " << c.why;
    // detect_epsg must give the optional form of the same result: the code when there is one, and
    // nullopt for every error.
    EXPECT_EQ(detect_epsg(header), c.expected ? std::optional<std::uint16_t>(*c.expected) : std::nullopt)
        << c.file;
  }
}

}  // namespace
}  // namespace zavo::crs
