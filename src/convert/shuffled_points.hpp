#pragma once
// The point stream that feeds the COPC writer: points leave in random order through a buffer of up to
// 100,000 points, so that the writer's level-of-detail placement sees a spatially uniform sample first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "convert/progress.hpp"
#include "las/point.hpp"

namespace zavo::convert {

inline constexpr std::uint64_t kShuffleCapacity = 100'000;

// A uniform index in [0, n) from a generator seeded once per thread.
std::size_t random_index(std::size_t n);

// Asks the system to back a large buffer with huge pages: random access over it then misses the TLB less.
void advise_huge_pages(void* data, std::size_t bytes);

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
        event_file_(std::move(event_file)),
        target_(std::min(count, kShuffleCapacity)),
        total_(count),
        step_(std::max<std::uint64_t>(1000, count / 200)) {
    buffer_.reserve(static_cast<std::size_t>(target_));
    advise_huge_pages(buffer_.data(), buffer_.capacity() * sizeof(las::LasPoint));
  }

  std::optional<las::LasPoint> next() {
    if (ended_) return std::nullopt;
    if (!filled_) {
      while (buffer_.size() < target_) {
        auto point = take();
        if (!point) break;
        buffer_.push_back(std::move(*point));
      }
      filled_ = true;
      if (ended_) return std::nullopt;  // cancelled while filling
    }
    if (buffer_.empty()) {
      ended_ = true;
      return std::nullopt;
    }
    ++processed_;
    if (processed_ - last_reported_ >= step_) {
      last_reported_ = processed_;
      emit_conversion_progress(app_handle_, event_file_, writing_percent(processed_, total_), processed_,
                               total_, "converting", "Writing COPC...");
    }
    auto incoming = take();
    if (ended_) return std::nullopt;  // cancelled: nothing more is handed out
    std::size_t slot = next_slot_ < buffer_.size() ? next_slot_ : random_index(buffer_.size());
    las::LasPoint out = std::move(buffer_[slot]);
    if (incoming) {
      buffer_[slot] = std::move(*incoming);
    } else {
      if (slot + 1 != buffer_.size()) buffer_[slot] = std::move(buffer_.back());
      buffer_.pop_back();
    }
    // Draw the next call's slot now (the buffer keeps this length until then) and fetch it into the cache
    // while the writer works on this point: the buffer is far larger than the caches.
    next_slot_ = kNoSlot;
    if (!buffer_.empty()) {
      next_slot_ = random_index(buffer_.size());
      const char* line = reinterpret_cast<const char*>(&buffer_[next_slot_]);
      for (std::size_t offset = 0; offset < sizeof(las::LasPoint); offset += 64)
        __builtin_prefetch(line + offset, 1);
    }
    return out;
  }

  std::uint64_t processed() const { return processed_; }

 private:
  // The next point that passes: read errors are dropped, a cancel ends the stream at once.
  std::optional<las::LasPoint> take() {
    if (source_done_) return std::nullopt;
    for (;;) {
      auto item = points_.next();
      if (!item) {
        source_done_ = true;
        return std::nullopt;
      }
      if (is_conversion_cancelled(cancel_key_)) {
        source_done_ = true;
        ended_ = true;
        return std::nullopt;
      }
      if (*item) return std::move(**item);
    }
  }

  events::AppHandle app_handle_;
  std::string cancel_key_;
  Source& points_;
  std::vector<las::LasPoint> buffer_;
  std::string event_file_;
  std::uint64_t target_;
  std::uint64_t processed_ = 0;
  std::uint64_t total_;
  std::uint64_t step_;
  std::uint64_t last_reported_ = 0;
  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t next_slot_ = kNoSlot;
  bool filled_ = false;
  bool source_done_ = false;
  bool ended_ = false;
};

}  // namespace zavo::convert
