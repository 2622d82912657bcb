#pragma once
// Number texts of the classification's messages and diagnostic lines.
#include <string>
#include <vector>

#include "classify/input.hpp"

namespace zavo::classify {

// v with `decimals` digits after the point; NaN as "NaN", infinities as "inf" and "-inf".
std::string fixed(double v, int decimals);

// "(x, y, z)" with two decimals each.
std::string point_text(double x, double y, double z);

// One "(x, y, z)" text per vertex.
std::vector<std::string> format_points(const Polyline& vertices);

// [[lon, lat, h], ...] with each number in its shortest round-trip form (whole numbers with ".0").
std::string vertex_list_text(const Polyline& vertices);

// ["(1.00, 2.00, 3.00)", ...]: the texts quoted, in one pair of brackets.
std::string quoted_list_text(const std::vector<std::string>& texts);

}  // namespace zavo::classify
