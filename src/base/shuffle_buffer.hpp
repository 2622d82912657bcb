#pragma once
// The shuffle that feeds the COPC writer in both long jobs: a buffer first filled with up to `target`
// items; then each call hands out a uniformly chosen buffered item and puts the next incoming item in its
// place; once the source has ended, the buffer drains in random order. Every item leaves exactly once.
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "base/random.hpp"

namespace zavo::base {

template <class Item>
class ShuffleBuffer {
 public:
  explicit ShuffleBuffer(std::size_t target) : target_(target) {
    buffer_.reserve(target_);
    advise_huge_pages(buffer_.data(), buffer_.capacity() * sizeof(Item));
  }

  // `pull` gives the next incoming item or nothing at the end of the source. It may call stop(): the
  // stream then ends at once, with whatever is still buffered never handed out.
  template <class Pull>
  std::optional<Item> next(Pull&& pull) {
    if (stopped_) return std::nullopt;
    if (!filled_) {
      while (buffer_.size() < target_) {
        auto item = pull();
        if (!item) {
          source_done_ = true;
          break;
        }
        buffer_.push_back(std::move(*item));
      }
      filled_ = true;
      if (stopped_) return std::nullopt;
    }
    if (buffer_.empty()) {
      stopped_ = true;
      return std::nullopt;
    }
    auto incoming = source_done_ ? std::nullopt : pull();
    if (stopped_) return std::nullopt;
    if (!incoming) source_done_ = true;
    const std::size_t slot = next_slot_ < buffer_.size() ? next_slot_ : random_index(buffer_.size());
    Item out = std::move(buffer_[slot]);
    if (incoming) {
      buffer_[slot] = std::move(*incoming);
    } else {
      if (slot + 1 != buffer_.size()) buffer_[slot] = std::move(buffer_.back());
      buffer_.pop_back();
    }
    draw_next_slot();
    return out;
  }

  // Ends the stream: later calls give nothing.
  void stop() { stopped_ = true; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  // The next call's slot is drawn now (the buffer keeps its length until then) and fetched into the cache
  // while the caller works on this item: the buffer is far larger than the caches.
  void draw_next_slot() {
    next_slot_ = kNoSlot;
    if (buffer_.empty()) return;
    next_slot_ = random_index(buffer_.size());
    const char* line = reinterpret_cast<const char*>(&buffer_[next_slot_]);
    for (std::size_t offset = 0; offset < sizeof(Item); offset += 64) __builtin_prefetch(line + offset, 1);
  }

  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t target_;
  std::vector<Item> buffer_;
  std::size_t next_slot_ = kNoSlot;
  bool filled_ = false;
  bool source_done_ = false;
  bool stopped_ = false;
};

}  // namespace zavo::base
