#pragma once
// The record stream that feeds the COPC writer: records leave in random order through a buffer of up to
// 100,000 of them, so that the writer's level-of-detail placement sees a spatially uniform sample first.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/record_shuffle.hpp"
#include "convert/progress.hpp"
#include "las/error.hpp"

namespace zavo::convert {

inline constexpr std::uint64_t kShuffleCapacity = 100'000;

// min(15 + trunc(processed / total * 80), 95), the quotient in 64-bit floating point.
std::uint32_t writing_percent(std::uint64_t processed, std::uint64_t total);

// Source: anything with `std::optional<las::Result<std::span<const std::uint8_t>>> next()` giving one item
// per record (`record_len` bytes, valid until the next call), then nothing.
template <class Source>
class ShuffledRecords {
 public:
  ShuffledRecords(events::AppHandle app, std::string cancel_key, Source& records, std::size_t record_len,
                  std::string event_file, std::uint64_t count)
      : app_handle_(std::move(app)),
        cancel_key_(std::move(cancel_key)),
        records_(records),
        buffer_(static_cast<std::size_t>(std::min(count, kShuffleCapacity)), record_len),
        event_file_(std::move(event_file)),
        total_(count),
        step_(std::max<std::uint64_t>(1000, count / 200)) {}

  // Copies the next record to `out`; false at the end of the stream.
  bool next(std::uint8_t* out) {
    if (!buffer_.next([this](std::uint8_t* into) { return take(into); }, out)) return false;
    ++processed_;
    if (processed_ - last_reported_ >= step_) {
      last_reported_ = processed_;
      emit_conversion_progress(app_handle_, event_file_, writing_percent(processed_, total_), processed_,
                               total_, "converting", "Writing COPC...");
    }
    return true;
  }

  std::size_t record_len() const { return buffer_.record_len(); }
  std::uint64_t processed() const { return processed_; }
  // The first read error the stream dropped, if any.
  const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  // The next record that passes, into the buffer: read errors are dropped (the first is kept), a cancel
  // ends the stream at once.
  bool take(std::uint8_t* into) {
    for (;;) {
      auto item = records_.next();
      if (!item) return false;
      if (is_conversion_cancelled(cancel_key_)) {
        buffer_.stop();
        return false;
      }
      if (*item) {
        std::memcpy(into, (*item)->data(), buffer_.record_len());
        return true;
      }
      if (!read_error_) read_error_ = item->error().message;
    }
  }

  events::AppHandle app_handle_;
  std::string cancel_key_;
  Source& records_;
  base::RecordShuffle buffer_;
  std::string event_file_;
  std::uint64_t processed_ = 0;
  std::uint64_t total_;
  std::uint64_t step_;
  std::uint64_t last_reported_ = 0;
  std::optional<std::string> read_error_;
};

}  // namespace zavo::convert
