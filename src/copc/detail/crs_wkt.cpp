#include "copc/detail/crs_wkt.hpp"

namespace zavo::copc::detail {

// Replaced by the CRS detector and EPSG table once they are in the tree.
Result<las::Vlr> wkt_record_from_crs(const las::LasHeader& /*input*/) {
  return fail(CopcError::invalid_crs("The header does not contain any CRS VLRs"));
}

}  // namespace zavo::copc::detail
