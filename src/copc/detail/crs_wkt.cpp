/*
 * Looks up the input's horizontal EPSG code, then wraps the EPSG table's WKT for it in a
 * projection record; either step failing ends in a typed error.
 */
#include "copc/detail/crs_wkt.hpp"

#include "crs/detector.hpp"
#include "crs/epsg_table.hpp"

namespace zavo::copc::detail {

Result<las::Vlr> wkt_record_from_crs(const las::LasHeader& input) {
  auto code = crs::detect_horizontal_epsg(input);
  if (!code) return fail(CopcError::invalid_crs(code.error().message()));
  const crs::EpsgEntry* entry = crs::find_epsg_entry(*code);
  if (entry == nullptr) return fail(CopcError::invalid_epsg_code(*code));
  // The description stays empty and the payload is the table's WKT bytes, from its begin to its
  // end.
  return las::Vlr{"LASF_Projection", 2112, "", {entry->wkt.begin(), entry->wkt.end()}};
}

}  // namespace zavo::copc::detail
