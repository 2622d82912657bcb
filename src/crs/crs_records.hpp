#pragma once
// EPSG lookup and the coordinate-reference records of LAS headers, as the conversion uses them:
// display names and WKT texts of EPSG codes, compound texts, projections for codes, and the
// projection records of a header (removal, replacement by one WKT record, detection).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crs/projection.hpp"
#include "las/header.hpp"
#include "las/vlr.hpp"

namespace zavo::crs {

struct CrsDefinition {
  std::string name;  // display name of the system
  std::string wkt;   // OGC WKT version 1
};

struct BuiltinVerticalCrs {
  std::uint16_t code;
  std::string_view name;
  std::string_view wkt;
};

// Vertical systems offered for codes the EPSG definition table does not hold.
inline constexpr std::array<BuiltinVerticalCrs, 5> builtin_vertical_crs{{
    {3855, "EGM2008 height",
     R"wkt(VERT_CS["EGM2008 height",VERT_DATUM["EGM2008 geoid",2005,AUTHORITY["EPSG","1027"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","3855"]])wkt"},
    {5703, "NAVD88 height",
     R"wkt(VERT_CS["NAVD88 height",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5703"]])wkt"},
    {5714, "MSL height",
     R"wkt(VERT_CS["MSL height",VERT_DATUM["Mean Sea Level",2005,AUTHORITY["EPSG","5100"]],UNIT["metre",1,AUTHORITY["EPSG","9001"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","5714"]])wkt"},
    {5866, "NGVD29 depth (ftUS)",
     R"wkt(VERT_CS["NGVD29 depth (ftUS)",VERT_DATUM["National Geodetic Vertical Datum 1929",2005,AUTHORITY["EPSG","5102"]],UNIT["US survey foot",0.304800609601219,AUTHORITY["EPSG","9003"]],AXIS["Depth",DOWN],AUTHORITY["EPSG","5866"]])wkt"},
    {6360, "NAVD88 height (ftUS)",
     R"wkt(VERT_CS["NAVD88 height (ftUS)",VERT_DATUM["North American Vertical Datum 1988",2005,AUTHORITY["EPSG","5103"]],UNIT["US survey foot",0.304800609601219,AUTHORITY["EPSG","9003"]],AXIS["Gravity-related height",UP],AUTHORITY["EPSG","6360"]])wkt"},
}};

// The name and WKT text of `code`: from the EPSG definition table when it holds the code (the name
// is the WKT's first quoted text, or "EPSG:<code>" when it has none), else from
// builtin_vertical_crs, else nothing.
std::optional<CrsDefinition> lookup_epsg_definition(std::uint16_t code);

// The characters between the first two double quotes of `text`; nothing when it has fewer than two.
std::optional<std::string> first_quoted_name(std::string_view text);

// COMPD_CS["<h> + <v>",<h wkt>,<v wkt>], nothing inserted or escaped.
std::string compound_wkt(std::string_view horizontal_name, std::string_view vertical_name,
                         std::string_view horizontal_wkt, std::string_view vertical_wkt);

// The projection of a code of the EPSG definition table. Fails with "Unknown EPSG code: {}" or
// "Failed to create projection for EPSG:{}: {}".
std::expected<Projection, std::string> projection_for_epsg(std::uint16_t code);

// Removes every LASF_Projection record (user id in any letter case) with record id 34735, 34736,
// 34737 or 2112; the others keep their order.
void remove_projection_vlrs(std::vector<las::Vlr>& records);

// A LASF_Projection 2112 record holding the WKT text's bytes, without a terminating NUL.
las::Vlr wkt_vlr(std::string wkt);

// A copy of `header` whose projection records (VLRs and EVLRs) are replaced by one WKT record
// appended to its VLRs. Fails with "Header raw conversion: {}", "Builder creation: {}" or
// "Header build: {}".
std::expected<las::LasHeader, std::string> header_with_wkt(const las::LasHeader& header, std::string wkt);

// Which 2112 records hold a WKT text: those of the user id "LASF_Projection" (any letter case), or those of
// any user id (older writers put the WKT under their own, e.g. "liblas").
enum class WktUserIds { Projection, Any };

// The header's WKT text: the first 2112 record of those user ids, among the VLRs and then the EVLRs, whose
// data is valid UTF-8 and not empty once trailing NULs are removed; the text is given without those NULs.
std::optional<std::string> find_wkt_text(const las::LasHeader& header,
                                         WktUserIds user_ids = WktUserIds::Projection);

// Whether a VLR (not an EVLR) marks the file as COPC: user id "copc", or "LASF_Spec" with "copc" in
// its description; letter case counts.
bool is_copc(const las::LasHeader& header);

// The horizontal EPSG code the header's coordinate reference records declare, or nothing.
std::optional<std::uint16_t> detect_epsg(const las::LasHeader& header);

}  // namespace zavo::crs
