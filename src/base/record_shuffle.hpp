#pragma once
// The shuffle that feeds the COPC writer in both long jobs: a buffer first filled with up to `target`
// records; then each call hands out a uniformly chosen buffered record and puts the next incoming record in
// its place; once the source has ended, the buffer drains in random order. Every record leaves exactly once.
//
// Records are kept as bytes of one length, the writer's own records of a few tens of bytes: the reads at
// random over a buffer far larger than the caches are most of the shuffle's cost, and they cost by the line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/random.hpp"

namespace zavo::base {

class RecordShuffle {
 public:
  RecordShuffle(std::size_t target, std::size_t record_len)
      : target_(target),
        len_(record_len),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(target * record_len)) {
    advise_huge_pages(buffer_.get(), target_ * len_);
  }

  // Copies the next record to `out` (record_len bytes); false once the stream has ended. `pull(into)` writes
  // the next incoming record to `into` and is true, or is false at the end of the source. It may call stop():
  // the stream then ends at once, with whatever is still buffered never handed out.
  template <class Pull>
  bool next(Pull&& pull, std::uint8_t* out) {
    if (stopped_) return false;
    if (!filled_) {
      while (count_ < target_) {
        if (!pull(at(count_))) {
          source_done_ = true;
          break;
        }
        ++count_;
      }
      filled_ = true;
      if (stopped_) return false;
    }
    if (count_ == 0) {
      stopped_ = true;
      return false;
    }
    const std::size_t slot = next_slot_ < count_ ? next_slot_ : random_index(count_);
    std::memcpy(out, at(slot), len_);
    // The incoming record takes the slot; without one, the last buffered record does.
    const bool incoming = !source_done_ && pull(at(slot));
    if (stopped_) return false;
    if (!incoming) {
      source_done_ = true;
      if (slot + 1 != count_) std::memcpy(at(slot), at(count_ - 1), len_);
      --count_;
    }
    draw_next_slot();
    return true;
  }

  // Ends the stream: later calls give nothing.
  void stop() { stopped_ = true; }
  std::size_t buffered() const { return count_; }
  std::size_t record_len() const { return len_; }

 private:
  std::uint8_t* at(std::size_t i) { return buffer_.get() + i * len_; }

  // The next call's slot is drawn now (the buffer keeps its length until then) and fetched into the cache
  // while the caller works on this record.
  void draw_next_slot() {
    next_slot_ = kNoSlot;
    if (count_ == 0) return;
    next_slot_ = random_index(count_);
    const std::uint8_t* record = at(next_slot_);
    for (std::size_t offset = 0; offset < len_; offset += 64) __builtin_prefetch(record + offset, 1);
    __builtin_prefetch(record + len_ - 1, 1);
  }

  static constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
  std::size_t target_;
  std::size_t len_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t count_ = 0;
  std::size_t next_slot_ = kNoSlot;
  bool filled_ = false;
  bool source_done_ = false;
  bool stopped_ = false;
};

}  // namespace zavo::base
