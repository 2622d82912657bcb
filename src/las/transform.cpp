/*
 * Holds the rarely taken parts of the coordinate transform and the bounding box: inverse's slow
 * path, the text shown in its error, and growing a box.
 */
#include "las/transform.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace zavo::las {

Result<std::int32_t> Transform::inverse_outside(double quotient) const {
  double n = std::round(quotient);  // std::round rounds halves away from zero
  // NaN is caught first, because it would fail both range tests below and reach the cast.
  if (std::isnan(n)) return 0;
  if (n > static_cast<double>(std::numeric_limits<std::int32_t>::max()) ||
      n < static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return fail(fmt::format("the transform {} cannot be inversely applied to {}", to_string(), n));
  }
  return static_cast<std::int32_t>(n);
}

std::string Transform::to_string() const {
  return fmt::format("(scale {}, offset {})", scale, offset);
}

void Bounds3::grow(const Vector3& p) {
  // Written as comparisons so that a NaN coordinate never replaces a bound.
  if (p.x < min.x) min.x = p.x;
  if (p.y < min.y) min.y = p.y;
  if (p.z < min.z) min.z = p.z;
  if (p.x > max.x) max.x = p.x;
  if (p.y > max.y) max.y = p.y;
  if (p.z > max.z) max.z = p.z;
}

Bounds3 Bounds3::empty() {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Inverted infinities make the first grow() set every bound from that point.
  return Bounds3{{inf, inf, inf}, {-inf, -inf, -inf}};
}

}  // namespace zavo::las
