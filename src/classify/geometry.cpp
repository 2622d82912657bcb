#include "classify/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/allocator.hpp"

namespace zavo::classify {

CorridorShape corridor_shape(double x0, double y0, double x1, double y1, double w) {
  const double dx = x1 - x0, dy = y1 - y0;
  const double length = std::sqrt(dx * dx + dy * dy);
  constexpr double inf = std::numeric_limits<double>::infinity();
  // |dx / length| <= 1 and w is finite: a real shape is never infinite. A NaN length takes the rectangle.
  if (length < 1e-12) return {inf, inf};
  return {dx / length * w, dy / length * w};  // along the segment
}

Corridor corridor_corners(double x0, double y0, double x1, double y1, double w, const CorridorShape& shape) {
  if (std::isinf(shape.ux)) return {{{x0 - w, y0 - w}, {x0 + w, y0 - w}, {x0 + w, y0 + w}, {x0 - w, y0 + w}}};
  const double ux = shape.ux, uy = shape.uy;
  // To the left: (-dy, dx) / length x w, which is (-uy, ux) exactly (a sign change commutes with rounding).
  const double nx = -uy, ny = ux;
  return {{{x0 + nx - ux, y0 + ny - uy},
           {x1 + nx + ux, y1 + ny + uy},
           {x1 - nx + ux, y1 - ny + uy},
           {x0 - nx - ux, y0 - ny - uy}}};
}

Corridor segment_corridor(double x0, double y0, double x1, double y1, double w) {
  return corridor_corners(x0, y0, x1, y1, w, corridor_shape(x0, y0, x1, y1, w));
}

bool point_in_polygon(double x, double y, const Corridor& corners) {
  bool inside = false;
  for (std::size_t i = 0, j = corners.size() - 1; i < corners.size(); j = i++) {
    const Point2& a = corners[i];
    const Point2& b = corners[j];
    if ((y < b.y) != (y < a.y) && x < (y - a.y) * (b.x - a.x) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

double point_segment_distance(const Point3& a, const Point3& b, const Point3& p) {
  const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
  const double px = p.x - a.x, py = p.y - a.y, pz = p.z - a.z;
  const double length2 = dx * dx + dy * dy + dz * dz;
  if (length2 < 1e-24) return std::sqrt(px * px + py * py + pz * pz);
  double t = (px * dx + py * dy + pz * dz) / length2;
  t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);  // a NaN stays NaN
  const double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy), ez = p.z - (a.z + t * dz);
  return std::sqrt(ex * ex + ey * ey + ez * ez);
}

std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

namespace {

// saturate_i64(std::round(v)) without the library call on the usual path (every point of a classification
// goes through it): truncate, then step away from zero when the (exact) remainder is at least a half.
std::int64_t round_key(double v) {
  if (v > -4611686018427387904.0 && v < 4611686018427387904.0) {
    auto n = static_cast<std::int64_t>(v);
    const double rest = v - static_cast<double>(n);
    return n + (rest >= 0.5) - (rest <= -0.5);
  }
  return saturate_i64(std::round(v));
}

}  // namespace

PointKey point_key(double x, double y, double z, const las::Transforms& t) {
  return {round_key((x - t.x.offset) / t.x.scale), round_key((y - t.y.offset) / t.y.scale),
          round_key((z - t.z.offset) / t.z.scale)};
}

namespace {

std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// One multiply per coordinate and one mixing round: it runs for every point of a classification.
std::uint64_t hash_of(const PointKey& key) {
  return mix(static_cast<std::uint64_t>(key[0]) * 0x9E3779B97F4A7C15ULL +
             static_cast<std::uint64_t>(key[1]) * 0xC2B2AE3D27D4EB4FULL +
             static_cast<std::uint64_t>(key[2]) * 0x165667B19E3779F9ULL);
}

}  // namespace

bool PoleKeySet::narrow(const PointKey& key, NarrowKey& out) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (key[i] < std::numeric_limits<std::int32_t>::min() || key[i] > std::numeric_limits<std::int32_t>::max())
      return false;
    out[i] = static_cast<std::int32_t>(key[i]);
  }
  return true;
}

std::size_t PoleKeySet::slot_of(const NarrowKey& key, std::uint64_t hash) const {
  const std::size_t mask = used_.size() - 1;
  std::size_t slot = static_cast<std::size_t>(hash) & mask;
  // Element by element: comparing the arrays whole calls memcmp.
  auto differs = [&key](const NarrowKey& k) { return k[0] != key[0] || k[1] != key[1] || k[2] != key[2]; };
  while (used_[slot] && differs(keys_[slot])) slot = (slot + 1) & mask;
  return slot;
}

void PoleKeySet::reserve(std::size_t count) {
  std::size_t capacity = std::max<std::size_t>(used_.size(), 64);
  while (capacity < 2 * count) capacity *= 2;
  if (capacity > used_.size()) rehash(capacity);
}

void PoleKeySet::grow() {
  rehash(used_.empty() ? 64 : used_.size() * 2);
}

void PoleKeySet::rehash(std::size_t capacity) {
  std::unique_ptr<NarrowKey[]> old_keys = std::move(keys_);
  std::vector<std::uint8_t> old_used = std::move(used_);
  // Huge pages, asked for before the table is first written: a table of a few hundred thousand keys spans
  // thousands of small pages, each a fault when first written and a TLB miss when looked up.
  keys_ = std::make_unique_for_overwrite<NarrowKey[]>(capacity);
  base::advise_huge_pages(keys_.get(), capacity * sizeof(NarrowKey));
  used_.assign(capacity, 0);
  filter_.assign(capacity / 8, 0);  // 8 bits a slot
  for (std::size_t i = 0; i < old_used.size(); ++i) {
    if (!old_used[i]) continue;
    const NarrowKey& k = old_keys[i];
    const std::uint64_t hash = hash_of({k[0], k[1], k[2]});
    const std::size_t slot = slot_of(k, hash);
    keys_[slot] = old_keys[i];
    used_[slot] = 1;
    filter_[(hash >> 40) & (filter_.size() - 1)] |= std::uint64_t{1} << ((hash >> 34) & 63);
  }
}

bool PoleKeySet::insert(const PointKey& key) {
  if ((size_ + 1) * 2 > used_.size()) grow();  // at most half full: short probe runs
  return insert_hashed(key, hash_of(key));
}

void PoleKeySet::insert_all(std::span<const PointKey> keys) {
  reserve(size_ + keys.size());
  constexpr std::size_t kAhead = 8;
  std::array<std::uint64_t, kAhead> hashes{};
  auto fetch = [&](std::size_t i) {
    const std::uint64_t hash = hash_of(keys[i]);
    hashes[i % kAhead] = hash;
    const std::size_t slot = static_cast<std::size_t>(hash) & (used_.size() - 1);
    __builtin_prefetch(&used_[slot], 1);
    __builtin_prefetch(&keys_[slot], 1);
    __builtin_prefetch(&filter_[(hash >> 40) & (filter_.size() - 1)], 1);
  };
  for (std::size_t i = 0; i < std::min(kAhead, keys.size()); ++i) fetch(i);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t hash = hashes[i % kAhead];
    if (i + kAhead < keys.size()) fetch(i + kAhead);
    insert_hashed(keys[i], hash);
  }
}

bool PoleKeySet::insert_hashed(const PointKey& wide, std::uint64_t hash) {
  NarrowKey key;
  if (!narrow(wide, key)) {
    if (std::find(wide_.begin(), wide_.end(), wide) != wide_.end()) return false;
    wide_.push_back(wide);
    ++size_;
    return true;
  }
  const std::size_t slot = slot_of(key, hash);
  if (used_[slot]) return false;
  keys_[slot] = key;
  used_[slot] = 1;
  filter_[(hash >> 40) & (filter_.size() - 1)] |= std::uint64_t{1} << ((hash >> 34) & 63);
  ++size_;
  return true;
}

bool PoleKeySet::contains(const PointKey& wide) const {
  if (size_ == 0) return false;
  NarrowKey key;
  if (!narrow(wide, key)) return std::find(wide_.begin(), wide_.end(), wide) != wide_.end();
  const std::uint64_t hash = hash_of(wide);
  return maybe(hash) && used_[slot_of(key, hash)] != 0;
}

}  // namespace zavo::classify
