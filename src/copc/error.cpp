/*
 * Renders doubles as text for error messages and builds each CopcError with its kind and message.
 * decompose turns a finite, non-zero double into a sign, its shortest round-trip digits and a
 * decimal exponent, and positional and render_debug lay those digits out. render_plain and
 * render_debug catch NaN, infinities and signed zeros first, so decompose never sees them. The
 * factories pick the kind and compose the message; for InvalidPoint and InvalidEPSGCode they also
 * fill point_error or epsg_code.
 */
#include "copc/error.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace zavo::copc {
namespace {

// A double in scientific form, split into parts: -1.5 gives negative, digits "15" and exponent 0.
struct Decimal {
  bool negative = false;
  std::string digits;  // shortest significant digits, no trailing zeros
  int exponent = 0;    // value = d.ddd x 10^exponent
};

// Splits std::to_chars' shortest scientific text at the 'e', so 1e-7 ("1e-07") gives digits "1"
// and exponent -7. Callers pass only finite values, so the 'e' is always there.
Decimal decompose(double v) {
  char buf[64];
  // The result code is not checked, and 64 bytes is far more than a shortest scientific double
  // needs.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  Decimal d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  auto e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  // atoi reads the signed exponent text, so "+02" gives 2 and "-07" gives -7.
  d.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  for (char c : mantissa)
    if (c != '.') d.digits.push_back(c);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Writes the digits without an exponent. With exponent >= 0 the point goes after exponent + 1
// digits, and zeros pad when the digits run out: "15" with exponent 2 gives "150". With a negative
// exponent, "0." and -exponent - 1 zeros come first: "1" with exponent -7 gives "0.0000001".
// force_fraction adds ".0" only to whole numbers.
std::string positional(const Decimal& d, bool force_fraction) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    if (n <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
      if (force_fraction) out += ".0";
    } else {
      out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string special(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

}  // namespace

std::string render_plain(double v) {
  if (!std::isfinite(v)) return special(v);
  // Zeros keep their sign, so -0.0 renders as "-0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  return positional(decompose(v), false);
}

std::string render_debug(double v) {
  if (!std::isfinite(v)) return special(v);
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const double mag = std::fabs(v);
  Decimal d = decompose(v);
  // In exponent form the first digit comes first, then the rest after a point, then the unpadded
  // exponent: digits "15" with exponent -5 give "1.5e-5", and 1e16 gives "1e16".
  if (mag >= 1e16 || mag < 1e-4) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += fmt::format("e{}", d.exponent);
    return out;
  }
  return positional(d, true);
}

CopcError CopcError::closed_writer() {
  return {CopcErrorKind::ClosedWriter, "This writer has already been closed"};
}
CopcError CopcError::empty_copc_file() {
  return {CopcErrorKind::EmptyCopcFile, "There are no points added to this file"};
}
CopcError CopcError::las(std::string wrapped) {
  return {CopcErrorKind::LasError, std::move(wrapped)};
}
CopcError CopcError::laszip(std::string wrapped) {
  return {CopcErrorKind::LasZipError, std::move(wrapped)};
}
CopcError CopcError::wrong_copc_extension() {
  return {CopcErrorKind::WrongCopcExtension, "The extension of the file to write does not match .copc.laz"};
}
// The value is rendered positionally, so 1e-7 appears as 0.0000001.
CopcError CopcError::invalid_resolution(double resolution) {
  return {CopcErrorKind::InvalidResolution,
          fmt::format("The requested error is not possible: {}", render_plain(resolution))};
}
CopcError CopcError::io(std::string wrapped) {
  return {CopcErrorKind::Io, std::move(wrapped)};
}
CopcError CopcError::copc_info_vlr_not_found() {
  return {CopcErrorKind::CopcInfoVlrNotFound, "The source to be read does not contain a COPC info vlr"};
}
CopcError CopcError::ept_hierarchy_vlr_not_found() {
  return {CopcErrorKind::EptHierarchyVlrNotFound,
          "The source to be read does not contain a EPT hierarchy vlr"};
}
CopcError CopcError::laszip_vlr_not_found() {
  return {CopcErrorKind::LasZipVlrNotFound, "laszip vlr not found"};
}
CopcError CopcError::point_not_added_to_any_node() {
  return {CopcErrorKind::PointNotAddedToAnyNode, "The point could not be added to any node in the octree"};
}
// Each coordinate uses debug rendering, so whole numbers show as 1.0 and large ones in exponent
// form.
CopcError CopcError::invalid_bounds(const Bounds& b) {
  return {
      CopcErrorKind::InvalidBounds,
      fmt::format("the bounds in the passed in header is not normal: Bounds {{ min: Vector {{ x: {}, y: {}, "
                  "z: {} }}, max: Vector {{ x: {}, y: {}, z: {} }} }}",
                  render_debug(b.min.x), render_debug(b.min.y), render_debug(b.min.z), render_debug(b.max.x),
                  render_debug(b.max.y), render_debug(b.max.z))};
}
CopcError CopcError::point_not_in_bounds() {
  CopcError e{CopcErrorKind::InvalidPoint, "A point in the iterator was not inside the bounds of the header"};
  // Marks this InvalidPoint as the out-of-bounds case, the one only_points_outside_skipped treats
  // as a warning.
  e.point_error = PointAddError::PointNotInBounds;
  return e;
}
CopcError CopcError::point_attributes_do_not_match(const std::string& format_debug) {
  CopcError e{CopcErrorKind::InvalidPoint,
              fmt::format("The point attributes of a point in the iterator don't match the header: {}",
                          format_debug)};
  e.point_error = PointAddError::PointAttributesDoNotMatch;
  return e;
}
CopcError CopcError::invalid_node_size() {
  return {CopcErrorKind::InvalidNodeSize, "the set min or max sizes for point in node is invalid"};
}
CopcError CopcError::invalid_crs(std::string wrapped) {
  return {CopcErrorKind::InvalidCrs, std::move(wrapped)};
}
// The code is not in the message; callers read it from epsg_code.
CopcError CopcError::invalid_epsg_code(std::uint16_t code) {
  CopcError e{CopcErrorKind::InvalidEPSGCode,
              "The EPSG code found in the header is not defined in the EPSG definition table"};
  e.epsg_code = code;
  return e;
}

}  // namespace zavo::copc
