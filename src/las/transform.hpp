#pragma once
// Scale and offset between raw 32-bit integer coordinates and file coordinates.
#include <cstdint>
#include <string>

#include "las/error.hpp"

namespace zavo::las {

struct Transform {
  double scale = 0.001;
  double offset = 0.0;

  double direct(std::int32_t n) const { return static_cast<double>(n) * scale + offset; }
  // round((value - offset) / scale), halves away from zero; NaN gives 0. Fails with
  // "the transform {} cannot be inversely applied to {}" when the result leaves the i32 range.
  Result<std::int32_t> inverse(double value) const {
    const double q = (value - offset) / scale;
    // Runs for every coordinate of every point written, so round without a library call: truncate, then
    // step away from zero when the (exact) remainder is at least a half. NaN and values that cannot fit
    // fail both comparisons and take the slow path.
    if (q > -2147483648.5 && q < 2147483647.5) {
      auto n = static_cast<std::int64_t>(q);
      const double rest = q - static_cast<double>(n);
      n += (rest >= 0.5) - (rest <= -0.5);
      return static_cast<std::int32_t>(n);
    }
    return inverse_outside(q);
  }
  std::string to_string() const;

 private:
  // NaN gives 0; anything else here does not fit and fails.
  Result<std::int32_t> inverse_outside(double quotient) const;

 public:
  bool operator==(const Transform&) const = default;
};

struct Transforms {
  Transform x, y, z;
  bool operator==(const Transforms&) const = default;
};

struct Vector3 {
  double x = 0, y = 0, z = 0;
  bool operator==(const Vector3&) const = default;
};

struct Bounds3 {
  Vector3 min, max;
  // Widens the box to hold p. A default-made box is empty-inverted (min = +inf, max = -inf) only when
  // made by empty(); the default constructor gives all zeros, as a header does.
  void grow(const Vector3& p);
  static Bounds3 empty();
  bool operator==(const Bounds3&) const = default;
};

}  // namespace zavo::las
