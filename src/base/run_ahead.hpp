#pragma once
// Runs a stream on a thread of its own, a few batches ahead of the consumer: decoding, the shuffle's random
// reads and the octree placement overlap instead of taking turns. Items come out in exactly the order the
// stream gives them. Without a thread to spare the stream runs on the caller's thread.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace zavo::base {

template <class Item>
class RunAhead {
 public:
  using Stream = std::function<std::optional<Item>()>;

  explicit RunAhead(Stream stream, std::size_t batch_size = 4096, std::size_t depth = 4)
      : stream_(std::move(stream)), batch_size_(batch_size == 0 ? 1 : batch_size), depth_(depth == 0 ? 1 : depth) {}
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  ~RunAhead() { stop(); }

  // The stream's next item; nothing once it ended (or failed, or was stopped).
  std::optional<Item> next();
  // Stops the producer and waits for it; later calls of next() give nothing.
  void stop();
  // Why the stream ended early, when the producer failed (e.g. out of memory). Read after next() gave nothing.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  using Batch = std::vector<Item>;
  void produce();
  void fail(std::string why) {
    {
      std::lock_guard lock(mutex_);
      failure_ = std::move(why);
      producer_done_ = true;
    }
    changed_.notify_all();
  }

  Stream stream_;
  std::size_t batch_size_;
  std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  std::vector<Batch> spare_;  // consumed batches, for the producer to refill
  bool producer_done_ = false;
  bool stopping_ = false;
  std::optional<std::string> failure_;
  Batch current_;
  std::size_t position_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool synchronous_ = false;
  std::thread thread_;
};

template <class F>
RunAhead(F, std::size_t = 0, std::size_t = 0) -> RunAhead<typename std::invoke_result_t<F&>::value_type>;

template <class Item>
void RunAhead<Item>::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  stopped_ = true;
}

template <class Item>
void RunAhead<Item>::produce() {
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
      // A recycled batch keeps its items' storage (fresh batches of this size would fault in page by
      // page); they are assigned over.
      std::size_t filled = 0;
      bool end = false;
      while (filled < batch_size_) {
        auto item = stream_();
        if (!item) {
          end = true;
          break;
        }
        if (filled < batch.size())
          batch[filled] = std::move(*item);
        else
          batch.push_back(std::move(*item));
        ++filled;
      }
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
    fail(e.what());
  } catch (...) {
    fail("unknown error");
  }
}

template <class Item>
std::optional<Item> RunAhead<Item>::next() {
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
  if (ready_.empty()) return std::nullopt;
  if (current_.capacity() != 0) spare_.push_back(std::move(current_));
  current_ = std::move(ready_.front());
  ready_.pop_front();
  position_ = 0;
  lock.unlock();
  changed_.notify_all();
  return std::move(current_[position_++]);
}

}  // namespace zavo::base
