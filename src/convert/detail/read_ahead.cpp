#include "convert/detail/read_ahead.hpp"

namespace zavo::convert::detail {

ReadAhead::ReadAhead(las::LasReader reader, std::size_t batch_size, std::size_t depth)
    : reader_(std::move(reader)),
      batch_size_(batch_size == 0 ? 1 : batch_size),
      depth_(depth == 0 ? 1 : depth) {}

ReadAhead::~ReadAhead() {
  stop();
}

void ReadAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  stopped_ = true;
}

void ReadAhead::produce() {
  try {
    for (;;) {
      // A batch the consumer has finished with keeps its storage: fresh ones of this size would come
      // straight from the system and fault in page by page.
      Batch batch;
      {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
          batch = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      batch.clear();
      batch.reserve(batch_size_);
      bool end = false;
      while (batch.size() < batch_size_) {
        auto item = reader_.next();
        if (!item) {
          end = true;
          break;
        }
        batch.push_back(std::move(*item));
      }
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ready_.size() < depth_; });
      if (stopping_) return;
      if (!batch.empty()) ready_.push_back(std::move(batch));
      if (end) {
        producer_done_ = true;
        changed_.notify_all();
        return;
      }
      changed_.notify_all();
    }
  } catch (...) {
    // Out of memory while decoding ahead: end the stream with an error item rather than losing the thread.
    std::lock_guard lock(mutex_);
    ready_.push_back(Batch{});
    ready_.back().emplace_back(las::fail("reading ahead failed: out of memory"));
    producer_done_ = true;
    changed_.notify_all();
  }
}

std::optional<las::Result<las::LasPoint>> ReadAhead::next() {
  if (stopped_) return std::nullopt;
  if (position_ < current_.size()) return std::move(current_[position_++]);
  if (synchronous_) return reader_.next();
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (...) {
      synchronous_ = true;  // no thread to spare: read on the caller's thread
      return reader_.next();
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || producer_done_; });
  if (ready_.empty()) return std::nullopt;
  if (current_.capacity() != 0) spare_.push_back(std::move(current_));
  current_ = std::move(ready_.front());
  ready_.pop_front();
  position_ = 0;
  lock.unlock();
  changed_.notify_all();
  return std::move(current_[position_++]);
}

}  // namespace zavo::convert::detail
