/*
 * Turns numbers and vertices into text for messages: fixed-decimal numbers with named non-finite
 * values, parenthesized points, bracketed vertex lists in shortest round-trip form, and quoted
 * lists of texts with quotes and backslashes escaped.
 */
#include "classify/text.hpp"

#include <fmt/format.h>

#include <cmath>

#include "copc/error.hpp"

namespace zavo::classify {

std::string fixed(double v, int decimals) {
  // Non-finite values are named here before fmt sees them, so NaN reads "NaN" rather than fmt's
  // lowercase spelling.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string point_text(double x, double y, double z) {
  return fmt::format("({}, {}, {})", fixed(x, 2), fixed(y, 2), fixed(z, 2));
}

std::vector<std::string> format_points(const Polyline& vertices) {
  std::vector<std::string> texts;
  texts.reserve(vertices.size());
  for (const Vertex& v : vertices) texts.push_back(point_text(v[0], v[1], v[2]));
  return texts;
}

std::string vertex_list_text(const Polyline& vertices) {
  std::string out = "[";
  for (std::size_t i = 0; i < vertices.size(); ++i) {
    if (i != 0) out += ", ";
    const Vertex& v = vertices[i];
    out += fmt::format("[{}, {}, {}]", copc::render_debug(v[0]), copc::render_debug(v[1]),
                       copc::render_debug(v[2]));
  }
  return out + "]";
}

std::string quoted_list_text(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    out += '"';
    for (char c : texts[i]) {
      // Each quote or backslash gets a backslash before it, so a"b becomes "a\"b" inside the list.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace zavo::classify
