/*
 * Builds coordinate reference systems from PROJ strings and transforms points between them with
 * PROJ. Each Projection owns a PROJ context and the CRS created in it. Transformer::create clones
 * both CRSs into a fresh context of its own, builds an operation normalised to longitude-first or
 * easting-first order, and derives factors that rescale geographic coordinates between the
 * caller's angle unit and each system's own unit. The free transform function keeps a small
 * per-thread cache of Transformers keyed by the two projections' ids.
 */
#include "crs/projection.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <numbers>
#include <utility>

namespace zavo::crs {
namespace {

using detail::Context;
using detail::PjPtr;

// Ids start at 1 and are shared across threads through the atomic counter. A default id of 0
// therefore never matches a cache entry.
std::uint64_t next_projection_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// "+type=crs" turns a PROJ string into a coordinate reference system rather than an operation.
std::string as_crs_definition(std::string_view definition) {
  std::string text(definition);
  // For example, "+proj=longlat +datum=WGS84" gets " +type=crs" appended. Text without "proj=", or
  // that already says "type=crs", is left as it is.
  if (text.find("proj=") != std::string::npos && text.find("type=crs") == std::string::npos)
    text += " +type=crs";
  return text;
}

// Radians per unit of the first axis of a geographic system, 0 for any other system.
double angular_unit(PJ_CONTEXT* ctx, const PJ* crs) {
  // For a bound or compound system, the unit is read from the horizontal part inside it.
  PjPtr horizontal = detail::horizontal_part(ctx, crs);
  if (!horizontal) return 0;
  const PJ_TYPE type = proj_get_type(horizontal.get());
  if (type != PJ_TYPE_GEOGRAPHIC_2D_CRS && type != PJ_TYPE_GEOGRAPHIC_3D_CRS) return 0;
  PjPtr cs(proj_crs_get_coordinate_system(ctx, horizontal.get()));
  double factor = 0;
  if (!cs || !proj_cs_get_axis_info(ctx, cs.get(), 0, nullptr, nullptr, nullptr, &factor, nullptr, nullptr,
                                    nullptr)) {
    return 0;
  }
  // The factor is radians per axis unit, about 0.0174533 for degrees. A non-positive factor
  // becomes 0, so is_geographic reports false.
  return factor > 0 ? factor : 0;
}

bool is_valid_result(const PJ_COORD& c) {
  return std::isfinite(c.xyz.x) && std::isfinite(c.xyz.y);
}

}  // namespace

Projection::Projection() = default;
Projection::Projection(Projection&&) noexcept = default;
Projection& Projection::operator=(Projection&&) noexcept = default;
Projection::~Projection() = default;

std::expected<Projection, std::string> Projection::from_proj_string(std::string_view definition) {
  Projection p;
  p.context_ = std::make_unique<Context>();
  PJ_CONTEXT* ctx = p.context_->get();
  const std::string text = as_crs_definition(definition);
  // A NUL would cut the text handed to PROJ through c_str.
  if (text.find('\0') != std::string::npos)
    return std::unexpected("the PROJ string contains a NUL character");
  p.crs_.reset(proj_create(ctx, text.c_str()));
  // The message comes from this projection's own context, which logged PROJ's error while the CRS
  // was being created.
  if (!p.crs_) return std::unexpected(p.context_->error_message());
  if (!proj_is_crs(p.crs_.get()))
    return std::unexpected("not a coordinate reference system: " + std::string(definition));
  // The caller's text is kept, without the appended " +type=crs".
  p.definition_.assign(definition);
  p.radians_per_unit_ = angular_unit(ctx, p.crs_.get());
  // An id is given only to a projection that was built successfully.
  p.id_ = next_projection_id();
  return p;
}

Transformer::Transformer() = default;
Transformer::Transformer(Transformer&&) noexcept = default;
Transformer& Transformer::operator=(Transformer&&) noexcept = default;
Transformer::~Transformer() = default;

std::expected<Transformer, std::string> Transformer::create(const Projection& from, const Projection& to,
                                                            AngleUnit angles) {
  Transformer t;
  t.context_ = std::make_unique<Context>();
  PJ_CONTEXT* ctx = t.context_->get();
  // The two systems are copied into this transformer's context so that nothing is shared.
  PjPtr source(proj_clone(ctx, from.crs_.get()));
  PjPtr target(proj_clone(ctx, to.crs_.get()));
  if (!source || !target) return std::unexpected(t.context_->error_message());
  // The operation is created in the transformer's own context from the clones, so it does not use
  // the projections' contexts.
  PjPtr operation(proj_create_crs_to_crs_from_pj(ctx, source.get(), target.get(), nullptr, nullptr));
  if (!operation) return std::unexpected(t.context_->error_message());
  // Longitude (or easting) first on both sides, whatever the authority's axis order.
  t.operation_.reset(proj_normalize_for_visualization(ctx, operation.get()));
  if (!t.operation_) return std::unexpected(t.context_->error_message());
  // Radians per given unit: 1, or pi / 180 for degrees. A system in degrees then needs no scaling at all.
  const double given = angles == AngleUnit::Degrees ? std::numbers::pi / 180.0 : 1.0;
  // With a system in grads (pi/200 radians per grad) and Degrees given, the factor is
  // (pi/200)/(pi/180) = 0.9. An input of 90 degrees becomes 90 / 0.9 = 100 grads. A projected side
  // keeps factor 0.
  t.from_angle_factor_ = from.radians_per_unit_ / given;
  t.to_angle_factor_ = to.radians_per_unit_ / given;
  return t;
}

std::expected<void, std::string> Transformer::transform(Point3& point) {
  PJ_COORD c = proj_coord(point.x, point.y, point.z, 0);
  // A factor of 0 (projected side) or exactly 1 needs no scaling.
  if (from_angle_factor_ > 0 && from_angle_factor_ != 1.0) {
    c.xyz.x /= from_angle_factor_;
    c.xyz.y /= from_angle_factor_;
  }
  // The operation's error number is cleared before the call, so an earlier point's error is not
  // reported for this one.
  proj_errno_reset(operation_.get());
  c = proj_trans(operation_.get(), PJ_FWD, c);
  const int error = proj_errno(operation_.get());
  // A non-finite result counts as failure even when PROJ set no error number.
  if (error != 0 || !is_valid_result(c)) {
    const char* text = error != 0 ? proj_context_errno_string(context_->get(), error) : nullptr;
    // The error is cleared again so later calls start clean. The point stays unchanged because it
    // is written only on success.
    proj_errno_reset(operation_.get());
    return std::unexpected(text != nullptr ? std::string(text)
                                           : std::string("coordinate transformation failed"));
  }
  if (to_angle_factor_ > 0 && to_angle_factor_ != 1.0) {
    c.xyz.x *= to_angle_factor_;
    c.xyz.y *= to_angle_factor_;
  }
  point = {c.xyz.x, c.xyz.y, c.xyz.z};
  return {};
}

std::size_t Transformer::transform_many(std::span<Point3> points, std::span<std::uint8_t> ok) {
  // Only the shorter span's length is processed. Points beyond it are neither transformed nor
  // flagged.
  const std::size_t n = std::min(points.size(), ok.size());
  if (n == 0) return 0;
  if (from_angle_factor_ > 0 && from_angle_factor_ != 1.0) {
    for (std::size_t i = 0; i < n; ++i) {
      points[i].x /= from_angle_factor_;
      points[i].y /= from_angle_factor_;
    }
  }
  constexpr std::size_t kStride = sizeof(Point3);
  // Reads and writes the x, y and z members of each Point3 in place, stepping sizeof(Point3) bytes
  // per point. No time coordinate is passed.
  proj_trans_generic(operation_.get(), PJ_FWD, &points[0].x, kStride, n, &points[0].y, kStride, n,
                     &points[0].z, kStride, n, nullptr, 0, 0);
  proj_errno_reset(operation_.get());
  std::size_t done = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Failure is detected only by a non-finite x or y. Failed points are not rescaled to the
    // output unit.
    const bool good = std::isfinite(points[i].x) && std::isfinite(points[i].y);
    ok[i] = good ? 1 : 0;
    if (!good) continue;
    ++done;
    if (to_angle_factor_ > 0 && to_angle_factor_ != 1.0) {
      points[i].x *= to_angle_factor_;
      points[i].y *= to_angle_factor_;
    }
  }
  return done;
}

std::expected<void, std::string> transform(const Projection& from, const Projection& to, Point3& point) {
  struct CachedTransformer {
    std::uint64_t from_id, to_id;
    Transformer transformer;
  };
  // Per-point loops call this with one pair: keep the last few operations of this thread.
  constexpr std::size_t kCacheSize = 8;
  // The cache is thread_local, so it needs no lock and each thread builds its own operations.
  thread_local std::deque<CachedTransformer> cache;
  auto it = std::find_if(cache.begin(), cache.end(), [&](const CachedTransformer& c) {
    return c.from_id == from.id_ && c.to_id == to.id_;
  });
  if (it == cache.end()) {
    // Cached transformers always take and give radians.
    auto made = Transformer::create(from, to);
    if (!made) return std::unexpected(made.error());
    // When the cache is full, the entry created earliest is dropped. A cache hit does not move its
    // entry forward.
    if (cache.size() == kCacheSize) cache.pop_back();
    cache.push_front({from.id_, to.id_, std::move(*made)});
    it = cache.begin();
  }
  return it->transformer.transform(point);
}

}  // namespace zavo::crs
