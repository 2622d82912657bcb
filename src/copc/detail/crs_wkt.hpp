#pragma once
// The WKT record a COPC file gets when its input holds GeoTIFF keys instead of WKT.
#include "copc/error.hpp"
#include "las/header.hpp"
#include "las/vlr.hpp"

namespace zavo::copc::detail {

// Detects the input's horizontal EPSG code and builds a "LASF_Projection" 2112 record holding the EPSG
// table's WKT for it. InvalidCrs when detection fails, InvalidEPSGCode when the table lacks the code.
Result<las::Vlr> wkt_record_from_crs(const las::LasHeader& input);

}  // namespace zavo::copc::detail
