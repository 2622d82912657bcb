#pragma once
// Coordinate projections made from PROJ strings, and point transformations between two of them.
//
// Geographic coordinates (longitude, latitude) are taken and given in radians, longitude first,
// whatever the axis order and angular unit of the system; projected coordinates are in the system's
// own linear unit, easting first. Heights pass through unless a datum shift changes them.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crs/detail/proj_handles.hpp"

namespace zavo::crs {

struct Point3 {
  double x = 0, y = 0, z = 0;
};

// One coordinate reference system. Move-only; owns its PROJ context, so a projection may be handed
// to another thread but not used by two threads at once.
class Projection {
 public:
  // From a PROJ string such as "+proj=utm +zone=15 +datum=NAD83 +units=m +no_defs" ("+type=crs" is
  // implied). A string that PROJ refuses, or that names no coordinate reference system, fails with
  // PROJ's message.
  static std::expected<Projection, std::string> from_proj_string(std::string_view definition);

  Projection(Projection&&) noexcept;
  Projection& operator=(Projection&&) noexcept;
  ~Projection();

  const std::string& definition() const { return definition_; }
  bool is_geographic() const { return radians_per_unit_ > 0; }

 private:
  friend class Transformer;
  friend std::expected<void, std::string> transform(const Projection&, const Projection&, Point3&);
  Projection();
  std::string definition_;
  std::unique_ptr<detail::Context> context_;
  detail::PjPtr crs_;
  double radians_per_unit_ = 0;  // angular unit of a geographic system; 0 for a projected one
  std::uint64_t id_ = 0;         // identity for the per-thread transformer cache
};

// How the geographic coordinates (longitude, latitude) of either side are given and taken: radians, or the
// degrees in which LAS files and pages write them.
enum class AngleUnit { Radians, Degrees };

// The operation from one projection to another, made once and applied to many points. Move-only,
// with its own PROJ context.
class Transformer {
 public:
  static std::expected<Transformer, std::string> create(const Projection& from, const Projection& to,
                                                        AngleUnit angles = AngleUnit::Radians);

  Transformer(Transformer&&) noexcept;
  Transformer& operator=(Transformer&&) noexcept;
  ~Transformer();

  // Transforms one point in place. On failure the point is unchanged and PROJ's message is given.
  std::expected<void, std::string> transform(Point3& point);

  // Transforms every point in place. ok[i] (same length as points) tells whether points[i] was
  // transformed; a failed point holds no meaningful value. Returns the number transformed.
  std::size_t transform_many(std::span<Point3> points, std::span<std::uint8_t> ok);

 private:
  Transformer();
  std::unique_ptr<detail::Context> context_;
  detail::PjPtr operation_;
  // Angles as given, per unit of the system's own angular unit (0 for a projected side): a point's
  // geographic coordinates are divided by it on the way in and multiplied on the way out.
  double from_angle_factor_ = 0;
  double to_angle_factor_ = 0;
};

// Transforms one point in place from `from` to `to`. The operation between the two is made on the
// first call and kept per thread for later calls with the same pair, so per-point loops may call this.
std::expected<void, std::string> transform(const Projection& from, const Projection& to, Point3& point);

}  // namespace zavo::crs
