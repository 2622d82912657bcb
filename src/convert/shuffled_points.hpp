#pragma once
// The point stream that feeds the COPC writer: points leave in random order through a buffer of up to
// 100,000 points, so that the writer's level-of-detail placement sees a spatially uniform sample first.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/shuffle_buffer.hpp"
#include "convert/progress.hpp"
#include "las/point.hpp"

namespace zavo::convert {

inline constexpr std::uint64_t kShuffleCapacity = 100'000;

// min(15 + trunc(processed / total * 80), 95), the quotient in 64-bit floating point.
std::uint32_t writing_percent(std::uint64_t processed, std::uint64_t total);

// Source: anything with `std::optional<las::Result<las::LasPoint>> next()` (one item per record, then
// nothing), e.g. las::LasReader.
template <class Source>
class ShuffledPoints {
 public:
  ShuffledPoints(events::AppHandle app, std::string cancel_key, Source& points, std::string event_file,
                 std::uint64_t count)
      : app_handle_(std::move(app)),
        cancel_key_(std::move(cancel_key)),
        points_(points),
        buffer_(static_cast<std::size_t>(std::min(count, kShuffleCapacity))),
        event_file_(std::move(event_file)),
        total_(count),
        step_(std::max<std::uint64_t>(1000, count / 200)) {}

  std::optional<las::LasPoint> next() {
    auto out = buffer_.next([this] { return take(); });
    if (!out) return std::nullopt;
    ++processed_;
    if (processed_ - last_reported_ >= step_) {
      last_reported_ = processed_;
      emit_conversion_progress(app_handle_, event_file_, writing_percent(processed_, total_), processed_,
                               total_, "converting", "Writing COPC...");
    }
    return out;
  }

  std::uint64_t processed() const { return processed_; }
  // The first read error the stream dropped, if any.
  const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  // The next point that passes: read errors are dropped (the first is kept), a cancel ends the stream at
  // once.
  std::optional<las::LasPoint> take() {
    for (;;) {
      auto item = points_.next();
      if (!item) return std::nullopt;
      if (is_conversion_cancelled(cancel_key_)) {
        buffer_.stop();
        return std::nullopt;
      }
      if (*item) return std::move(**item);
      if (!read_error_) read_error_ = item->error().message;
    }
  }

  events::AppHandle app_handle_;
  std::string cancel_key_;
  Source& points_;
  base::ShuffleBuffer<las::LasPoint> buffer_;
  std::string event_file_;
  std::uint64_t processed_ = 0;
  std::uint64_t total_;
  std::uint64_t step_;
  std::uint64_t last_reported_ = 0;
  std::optional<std::string> read_error_;
};

}  // namespace zavo::convert
