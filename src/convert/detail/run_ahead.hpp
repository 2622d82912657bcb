#pragma once
// Runs a point stream on a thread of its own, a few batches ahead of the consumer: the shuffle's random
// reads and the decoding behind it overlap the octree placement instead of taking turns with it. Points
// come out in exactly the order the stream gives them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "las/point.hpp"

namespace zavo::convert::detail {

class RunAhead {
 public:
  using Stream = std::function<std::optional<las::LasPoint>()>;

  explicit RunAhead(Stream stream, std::size_t batch_size = 4096, std::size_t depth = 4);
  RunAhead(const RunAhead&) = delete;
  RunAhead& operator=(const RunAhead&) = delete;
  ~RunAhead();

  // The stream's next point; nothing once it ended (or failed, or was stopped).
  std::optional<las::LasPoint> next();
  // Stops the producer and waits for it; later calls of next() give nothing.
  void stop();
  // Why the stream ended early, when the producer failed (e.g. out of memory).
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  using Batch = std::vector<las::LasPoint>;
  void produce();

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

}  // namespace zavo::convert::detail
