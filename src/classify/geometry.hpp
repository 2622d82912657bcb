#pragma once
// Plan and space geometry of the classification: the corridor around a segment, the inside test, the
// distance from a point to a segment, and the integer key of a point.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "las/transform.hpp"

namespace zavo::classify {

struct Point2 {
  double x = 0, y = 0;
};
struct Point3 {
  double x = 0, y = 0, z = 0;
};

// Four corners of a quadrilateral, a closed ring (the last joins the first).
using Corridor = std::array<Point2, 4>;

// The rectangle w wide on each side of the segment (x0, y0)-(x1, y1) and reaching w beyond each end; for a
// segment shorter than 1e-12, the square of half side w around (x0, y0).
Corridor segment_corridor(double x0, double y0, double x1, double y1, double w);

// What segment_corridor works out from the segment's length: the vector of length w along the segment (the
// one to its left is the same turned a quarter), or, for a segment shorter than 1e-12, infinities. Kept per
// segment where many points meet the same corridors, it gives the corners with additions alone.
struct CorridorShape {
  double ux = 0, uy = 0;
};
CorridorShape corridor_shape(double x0, double y0, double x1, double y1, double w);
// The corners segment_corridor gives, bit for bit.
Corridor corridor_corners(double x0, double y0, double x1, double y1, double w, const CorridorShape& shape);

// Even-odd crossing test over the four edges, the closing edge first. Comparisons are strict, so points
// on some edges count as outside.
bool point_in_polygon(double x, double y, const Corridor& corners);

// The 3D distance from p to the segment a-b (to a when the segment is shorter than 1e-12).
double point_segment_distance(const Point3& a, const Point3& b, const Point3& p);

// The point's coordinates in the file's raw integer units: round((v - offset) / scale) per axis, halves
// away from zero, saturated to 64 bits (NaN gives 0). For a point read from the file, its stored integers.
using PointKey = std::array<std::int64_t, 3>;
PointKey point_key(double x, double y, double z, const las::Transforms& transforms);

// Saturating conversion of a float to a signed 64-bit integer, NaN giving 0.
std::int64_t saturate_i64(double v);

// The keys of the pole points of one job. Only membership is asked, once per point of the file, so the
// set is a flat open-addressing table.
class PoleKeySet {
 public:
  // True when the key was not in the set yet.
  bool insert(const PointKey& key);
  // Inserts many keys, each key's slot fetched into the cache a few keys ahead of its insertion: a dense
  // survey's poles give hundreds of thousands of keys, scattered over a table far larger than the caches.
  void insert_all(std::span<const PointKey> keys);
  bool contains(const PointKey& key) const;
  // Room for `count` keys in all, made at once: each growth of the table touches all of it anew.
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  template <class Visit>
  void each(Visit&& visit) const {
    for (std::size_t i = 0; i < used_.size(); ++i)
      if (used_[i]) visit(PointKey{keys_[i][0], keys_[i][1], keys_[i][2]});
    for (const PointKey& key : wide_) visit(key);
  }

 private:
  // A key as the table keeps it: the stored integers of a point read from a file are 32-bit, and the table
  // of a dense survey's poles is tens of megabytes, each written first at a cost.
  using NarrowKey = std::array<std::int32_t, 3>;
  static bool narrow(const PointKey& key, NarrowKey& out);

  std::size_t slot_of(const NarrowKey& key, std::uint64_t hash) const;
  bool maybe(std::uint64_t hash) const {
    return (filter_[(hash >> 40) & (filter_.size() - 1)] >> ((hash >> 34) & 63)) & 1;
  }
  void grow();
  void rehash(std::size_t capacity);
  bool insert_hashed(const PointKey& key, std::uint64_t hash);

  // A slot's key is written when the slot is taken, never before.
  std::unique_ptr<NarrowKey[]> keys_;
  std::vector<std::uint8_t> used_;  // the table's length
  std::vector<PointKey> wide_;      // keys beyond 32 bits, which no point of a file has
  // A bit per hash value folded onto 8 bits a slot: a classification asks about every point, and nearly all
  // are no pole point, so most questions end here, in memory small enough to stay cached.
  std::vector<std::uint64_t> filter_;
  std::size_t size_ = 0;
};

}  // namespace zavo::classify
