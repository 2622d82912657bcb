#pragma once
// The classifying stream: every point of the input file, with its class code set when it is a pole point
// or lies near a wire or crossarm segment, handed to the COPC writer in shuffled order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/shuffle_buffer.hpp"
#include "classify/geometry.hpp"
#include "classify/wires.hpp"
#include "copc/reader.hpp"
#include "events/app_handle.hpp"
#include "las/point.hpp"

namespace zavo::classify {

// What the stream classifies against; everything is borrowed and must outlive the stream.
struct ClassifyTargets {
  const PoleKeySet& poles;
  std::uint8_t pole_class = 0;
  std::span<const WireSegment> segments;
  const WireIndex& index;
  las::Transforms transforms;  // the header's, for the pole keys
};

class ClassifyingPoints {
 public:
  // `total` is the header's number of points; progress comes every `interval` points and at the total.
  ClassifyingPoints(events::AppHandle app, std::string file, copc::PointIter points, ClassifyTargets targets,
                    std::uint64_t interval, std::uint64_t total);

  // The next point, classified; nothing at the end of the file, or once a chunk could not be read (then
  // read_error() tells why).
  std::optional<las::LasPoint> next();

  const std::optional<copc::CopcError>& read_error() const { return read_error_; }
  std::uint64_t processed() const { return processed_; }
  std::uint64_t pole_hits() const { return pole_hits_; }
  std::uint64_t wire_hits() const { return wire_hits_; }

 private:
  void report_progress();
  void classify(las::LasPoint& point);
  static void set_class(las::LasPoint& point, std::uint8_t code);

  events::AppHandle app_;
  std::string file_;
  copc::PointIter points_;
  ClassifyTargets targets_;
  std::uint64_t interval_;
  std::uint64_t total_;
  std::uint64_t processed_ = 0;
  std::uint64_t pole_hits_ = 0;
  std::uint64_t wire_hits_ = 0;
  std::optional<copc::CopcError> read_error_;
  bool ended_ = false;
};

// min(95, 25 + trunc(processed / total x 70)), saturating.
std::uint32_t streaming_percent(std::uint64_t processed, std::uint64_t total);

// The classified points in shuffled order, through a buffer of `target` points. The classification of a
// point is decided when it enters the buffer, so progress follows the reading order. A read error ends the
// stream at once.
class ShuffledClassifiedPoints {
 public:
  ShuffledClassifiedPoints(ClassifyingPoints& points, std::size_t target) : points_(points), buffer_(target) {}

  std::optional<las::LasPoint> next() {
    return buffer_.next([this]() -> std::optional<las::LasPoint> {
      auto point = points_.next();
      if (!point && points_.read_error()) buffer_.stop();
      return point;
    });
  }

 private:
  ClassifyingPoints& points_;
  base::ShuffleBuffer<las::LasPoint> buffer_;
};

}  // namespace zavo::classify
