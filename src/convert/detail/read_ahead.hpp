#pragma once
// Decodes a LAS/LAZ file's points on a thread of its own, a few batches ahead of the consumer, so that
// decompression overlaps the consumer's work. Items come out exactly as LasReader::next gives them.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "las/reader.hpp"

namespace zavo::convert::detail {

class ReadAhead {
 public:
  explicit ReadAhead(las::LasReader reader, std::size_t batch_size = 8192, std::size_t depth = 4);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  // The next item, then nothing once the file's items are exhausted. The producer starts on the first call.
  std::optional<las::Result<las::LasPoint>> next();
  // Stops the producer and waits for it; later calls of next() give nothing.
  void stop();

 private:
  using Batch = std::vector<las::Result<las::LasPoint>>;
  void produce();

  las::LasReader reader_;
  std::size_t batch_size_;
  std::size_t depth_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Batch> ready_;
  std::vector<Batch> spare_;  // consumed batches, for the producer to refill
  bool producer_done_ = false;
  bool stopping_ = false;
  Batch current_;
  std::size_t position_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool synchronous_ = false;
  std::thread thread_;
};

}  // namespace zavo::convert::detail
