#pragma once
// The shuffle that feeds the COPC writer in both long jobs: a buffer first filled with up to `target`
// records; then each call hands out a uniformly chosen buffered record and puts the next incoming record in
// its place; once the source has ended, the buffer drains in random order. Every record leaves exactly once.
//
// Records are kept as bytes of one length, the writer's own records of a few tens of bytes: the reads at
// random over a buffer far larger than the caches are most of the shuffle's cost, and they cost by the line.
// Records of many extra bytes would make the buffer gigabytes: beyond a memory budget the buffered records
// wait in an unnamed temporary file instead (where none can be made, they stay in memory).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/allocator.hpp"
#include "base/random.hpp"
#include "base/spill_file.hpp"

namespace zavo::base {

class RecordShuffle {
 public:
  static constexpr std::size_t kMemoryBudget = std::size_t{128} << 20;

  RecordShuffle(std::size_t target, std::size_t record_len, std::size_t memory_budget = kMemoryBudget)
      : target_(target),
        len_(record_len),
        file_(target * record_len > memory_budget ? SpillFile::open_in_temp() : nullptr),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(file_ ? record_len : target * record_len)) {
    if (!file_) advise_huge_pages(buffer_.get(), target_ * len_);
  }

  // Copies the next record to `out` (record_len bytes); false once the stream has ended. `pull(into)` writes
  // the next incoming record to `into` and is true, or is false at the end of the source. It may call stop():
  // the stream then ends at once, with whatever is still buffered never handed out. With the records in a
  // file, a failure to write or read it throws std::runtime_error (the stream's thread reports it).
  template <class Pull>
  bool next(Pull&& pull, std::uint8_t* out) {
    if (file_) return next_from_file(pull, out);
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
  bool in_file() const { return file_ != nullptr; }

 private:
  std::uint8_t* at(std::size_t i) { return buffer_.get() + i * len_; }

  // next() with the buffered records in the file, each record moving through buffer_ (one record).
  template <class Pull>
  bool next_from_file(Pull& pull, std::uint8_t* out) {
    if (stopped_) return false;
    std::uint8_t* incoming_record = buffer_.get();
    if (!filled_) {
      while (count_ < target_) {
        if (!pull(incoming_record)) {
          source_done_ = true;
          break;
        }
        store(count_++, incoming_record);
      }
      filled_ = true;
      if (stopped_) return false;
    }
    if (count_ == 0) {
      stopped_ = true;
      return false;
    }
    const std::size_t slot = random_index(count_);
    load(slot, out);
    const bool incoming = !source_done_ && pull(incoming_record);
    if (stopped_) return false;
    if (incoming) {
      store(slot, incoming_record);
    } else {
      source_done_ = true;
      if (slot + 1 != count_) {
        load(count_ - 1, incoming_record);
        store(slot, incoming_record);
      }
      --count_;
    }
    return true;
  }
  void store(std::size_t slot, const std::uint8_t* record) {
    if (auto w = file_->write(std::uint64_t{slot} * len_, record, len_); !w)
      throw std::runtime_error("cannot write the shuffle's temporary file: " + w.error());
  }
  void load(std::size_t slot, std::uint8_t* record) const {
    if (auto r = file_->read(std::uint64_t{slot} * len_, record, len_); !r)
      throw std::runtime_error("cannot read the shuffle's temporary file: " + r.error());
  }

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
  std::unique_ptr<SpillFile> file_;         // the buffered records when they would take too much memory
  std::unique_ptr<std::uint8_t[]> buffer_;  // the buffered records, or one record on its way to the file
  std::size_t count_ = 0;
  std::size_t next_slot_ = kNoSlot;
  bool filled_ = false;
  bool source_done_ = false;
  bool stopped_ = false;
};

}  // namespace zavo::base
