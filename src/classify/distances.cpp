/*
 * Finds the linear unit factor of a WKT's projected coordinate system and scales the default metre
 * distances into file units. A missing or unreadable factor falls back to one unit per metre, and
 * only an unusable number becomes an error.
 */
#include "classify/distances.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace zavo::classify {
namespace {

// A float as written in a WKT number: an optional sign, digits, fraction, exponent; "inf" and "NaN" too.
std::optional<double> parse_number(std::string_view text) {
  // from_chars takes a leading '-' but not '+', so one '+' is stripped; "+-1" and "++1" are
  // rejected.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) return std::nullopt;
  }
  double value = 0;
  // Trailing text rejects the number: the whole view must be consumed.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The value text of the unit keyword at the last depth-1 "UNIT[" of the first "PROJCS[", if any.
std::optional<std::string_view> projected_unit_factor(std::string_view wkt) {
  const std::size_t projcs = wkt.find("PROJCS[");
  if (projcs == std::string_view::npos) return std::nullopt;
  std::optional<std::size_t> unit;
  int depth = 0;
  // Depth counting stops at PROJCS's closing bracket and ignores UNITs nested deeper, such as a
  // GEOGCS's; the last depth-1 UNIT wins.
  for (std::size_t i = projcs; i < wkt.size(); ++i) {
    if (wkt[i] == '[') {
      ++depth;
    } else if (wkt[i] == ']') {
      if (--depth == 0) break;
    } else if (depth == 1 && wkt.compare(i, 5, "UNIT[") == 0) {
      unit = i;
    }
  }
  if (!unit) return std::nullopt;
  // The factor is the text after UNIT's first comma, up to the next ']' or ','. Example:
  // UNIT["foot",0.3048] gives "0.3048".
  const std::size_t comma = wkt.find(',', *unit);
  if (comma == std::string_view::npos) return std::nullopt;
  const std::size_t end = wkt.find_first_of("],", comma + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return wkt.substr(comma + 1, end - comma - 1);
}

}  // namespace

// Example: u = 1 / 0.3048 makes pole_distance 0.2 about 0.656 file units.
ClassifyDistances ClassifyDistances::in_units(double u) {
  ClassifyDistances d;
  d.pole_distance *= u;
  d.wire_distance *= u;
  d.crossarm_distance *= u;
  d.guy_distance *= u;
  d.pole_query_margin *= u;
  d.dbscan_eps *= u;
  d.min_height_above_lowest *= u;
  d.units_per_meter = u;
  return d;
}

std::expected<double, std::string> units_per_meter_from_wkt(std::optional<std::string_view> wkt) {
  if (!wkt) return 1.0;
  const auto text = projected_unit_factor(*wkt);
  if (!text) return 1.0;
  const std::string_view trimmed = base::trim_unicode_white_space(*text);
  const auto factor = parse_number(trimmed);
  if (!factor) return 1.0;
  // A factor within 1e-10 of one is snapped to exactly 1.0.
  if (std::abs(*factor - 1.0) < 1e-10) return 1.0;
  const double units = 1.0 / *factor;
  // The negated test also catches NaN; the test on units catches a tiny factor whose reciprocal
  // overflows to infinity.
  if (!(*factor > 0.0) || !std::isfinite(*factor) || !std::isfinite(units))
    return std::unexpected(
        fmt::format("the linear unit factor {} of the file's WKT is not a positive finite number", trimmed));
  return units;
}

}  // namespace zavo::classify
