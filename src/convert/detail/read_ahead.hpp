#pragma once
// Decodes a LAS/LAZ file's points on a thread of its own, a few batches ahead of the consumer, so that
// decompression overlaps the consumer's work. Items come out exactly as LasReader::next gives them; a
// failure of the reading thread itself (out of memory) ends the items with one error item.
#include <cstddef>
#include <memory>
#include <optional>

#include "base/run_ahead.hpp"
#include "las/reader.hpp"

namespace zavo::convert::detail {

class ReadAhead {
 public:
  explicit ReadAhead(las::LasReader reader, std::size_t batch_size = 8192, std::size_t depth = 4)
      : ahead_([r = std::make_shared<las::LasReader>(std::move(reader))] { return r->next(); }, batch_size, depth) {}

  // The next item, then nothing once the file's items are exhausted. The producer starts on the first call.
  std::optional<las::Result<las::LasPoint>> next() {
    if (auto item = ahead_.next()) return item;
    if (ahead_.failure() && !failure_reported_) {
      failure_reported_ = true;
      return las::fail("reading ahead failed: " + *ahead_.failure());
    }
    return std::nullopt;
  }
  // Stops the producer and waits for it; later calls of next() give nothing.
  void stop() { ahead_.stop(); }

 private:
  base::RunAhead<las::Result<las::LasPoint>> ahead_;
  bool failure_reported_ = false;
};

}  // namespace zavo::convert::detail
