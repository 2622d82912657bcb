/*
 * Runs a point stream on a producer thread that fills batches of up to batch_size points and
 * queues at most depth of them. next() hands out points from the current batch, swaps in the next
 * queued one, and returns the emptied batch to a spare list for refilling. One mutex and condition
 * variable guard the queue, spare list and flags. When no thread can start, the stream runs on the
 * caller's thread.
 */
#include "convert/detail/run_ahead.hpp"

#include <exception>
#include <utility>

namespace zavo::convert::detail {

// A zero batch size or depth becomes 1, so each batch holds a point and the queue wait can pass.
RunAhead::RunAhead(Stream stream, std::size_t batch_size, std::size_t depth)
    : stream_(std::move(stream)), batch_size_(batch_size == 0 ? 1 : batch_size), depth_(depth == 0 ? 1 : depth) {}

RunAhead::~RunAhead() {
  stop();
}

void RunAhead::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  stopped_ = true;
}

void RunAhead::produce() {
  try {
    for (;;) {
      Batch batch;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (!spare_.empty()) {
          batch = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      // A recycled batch keeps its points' storage; they are assigned over.
      std::size_t filled = 0;
      bool end = false;
      while (filled < batch_size_) {
        auto point = stream_();
        if (!point) {
          end = true;
          break;
        }
        if (filled < batch.size())
          batch[filled] = std::move(*point);
        else
          batch.push_back(std::move(*point));
        ++filled;
      }
      // Shrinks a recycled batch that read fewer points this pass, e.g. 4096 before and 100 at the
      // stream's end.
      batch.resize(filled);
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || ready_.size() < depth_; });
      if (stopping_) return;
      if (!batch.empty()) ready_.push_back(std::move(batch));
      if (end) producer_done_ = true;
      lock.unlock();
      changed_.notify_all();
      if (end) return;
    }
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex_);
    // The exception ends the stream: failure_ keeps why, and producer_done_ releases a waiting
    // next().
    failure_ = e.what();
    producer_done_ = true;
  } catch (...) {
    std::lock_guard lock(mutex_);
    failure_ = "unknown error";
    producer_done_ = true;
  }
  changed_.notify_all();
}

std::optional<las::LasPoint> RunAhead::next() {
  if (stopped_) return std::nullopt;
  if (position_ < current_.size()) return std::move(current_[position_++]);
  if (synchronous_) return stream_();
  if (!started_) {
    started_ = true;
    try {
      thread_ = std::thread([this] { produce(); });
    } catch (...) {
      synchronous_ = true;  // no thread to spare: run the stream on the caller's thread
      return stream_();
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !ready_.empty() || producer_done_; });
  // An empty queue with the producer done means the stream ended, failed or was stopped.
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
