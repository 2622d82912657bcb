#pragma once
// The one error type of the COPC reader, writer and octree placement. Callers only read the message;
// the kind is kept for tests and for code that wants to branch without matching text.
#include <cstdint>
#include <expected>
#include <string>

#include "copc/records.hpp"

namespace zavo::copc {

enum class CopcErrorKind {
  ClosedWriter,
  EmptyCopcFile,
  LasError,
  LasZipError,
  WrongCopcExtension,
  InvalidResolution,
  Io,
  CopcInfoVlrNotFound,
  EptHierarchyVlrNotFound,
  LasZipVlrNotFound,
  PointNotAddedToAnyNode,
  InvalidBounds,
  InvalidPoint,
  InvalidNodeSize,
  InvalidCrs,
  InvalidEPSGCode,
};

enum class PointAddError { PointNotInBounds, PointAttributesDoNotMatch };

struct CopcError {
  CopcErrorKind kind;
  std::string message;

  static CopcError closed_writer();
  static CopcError empty_copc_file();
  static CopcError las(std::string wrapped);
  static CopcError laszip(std::string wrapped);
  static CopcError wrong_copc_extension();
  static CopcError invalid_resolution(double resolution);
  static CopcError io(std::string wrapped);
  static CopcError copc_info_vlr_not_found();
  static CopcError ept_hierarchy_vlr_not_found();
  static CopcError laszip_vlr_not_found();
  static CopcError point_not_added_to_any_node();
  static CopcError invalid_bounds(const Bounds& bounds);
  static CopcError point_not_in_bounds();
  // `format_debug` is the header's point format rendered by the LAS layer.
  static CopcError point_attributes_do_not_match(const std::string& format_debug);
  static CopcError invalid_node_size();
  static CopcError invalid_crs(std::string wrapped);
  static CopcError invalid_epsg_code(std::uint16_t code);

  // Set only for InvalidPoint.
  PointAddError point_error = PointAddError::PointNotInBounds;

  // True when all the error says is that points outside the root cube were skipped: a warning for callers.
  bool only_points_outside_skipped() const {
    return kind == CopcErrorKind::InvalidPoint && point_error == PointAddError::PointNotInBounds;
  }
  // Set only for InvalidEPSGCode.
  std::uint16_t epsg_code = 0;
};

template <class T>
using Result = std::expected<T, CopcError>;

inline std::unexpected<CopcError> fail(CopcError e) {
  return std::unexpected(std::move(e));
}

// Shortest round-trip digits, always positional ("0.0000001", "-1.5", "3"); NaN, inf, -inf.
std::string render_plain(double v);
// Shortest round-trip digits, whole numbers with ".0", exponent form ("1e16", "1.5e-5") for magnitudes
// of 1e16 and above or non-zero below 1e-4; NaN, inf, -inf.
std::string render_debug(double v);

}  // namespace zavo::copc
