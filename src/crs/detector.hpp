#pragma once
// The CRS detector for LAS headers: the horizontal EPSG code that a header's coordinate reference
// records declare, read from the WKT record (LASF_Projection 2112) or from the GeoTIFF keys
// (LASF_Projection 34735 with its double and ASCII parameters 34736 and 34737), among the VLRs and
// then the EVLRs.
//
// When a header holds both, the WKT record wins: it is the record LAS 1.4 and COPC files are read
// by, and the one a COPC writer keeps. The GeoTIFF keys are read only when there is no WKT record or
// it yields no code; if neither yields one, the WKT record's error is reported.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "las/header.hpp"

namespace zavo::crs {

enum class CrsErrorKind {
  NoCrsRecords,             // neither a WKT record nor a GeoTIFF record
  UserDefinedCrs,           // the system has no EPSG code (GeoTIFF 32767, WKT without an EPSG identity)
  UnparsableWkt,            // the WKT record is not a horizontal coordinate reference system
  UnparsableGeotiff,        // the key directory is malformed or names no coordinate system
  InvalidGeotiffKey,        // the key that names the system is not a single inline code
  GeotiffStringDoubleData,  // the system is given through the double or ASCII parameter records
};

struct CrsError {
  CrsErrorKind kind;
  std::string message() const;
  bool operator==(const CrsError&) const = default;
};

// The horizontal EPSG code of the header's coordinate reference system.
std::expected<std::uint16_t, CrsError> detect_horizontal_epsg(const las::LasHeader& header);

// The same, from the parts of the records: the WKT text (trailing NULs allowed) ...
std::expected<std::uint16_t, CrsError> horizontal_epsg_from_wkt(std::span<const std::uint8_t> wkt);
// ... and the GeoTIFF key directory (record 34735's data).
std::expected<std::uint16_t, CrsError> horizontal_epsg_from_geotiff(
    std::span<const std::uint8_t> key_directory);

}  // namespace zavo::crs
