#pragma once
// Runs a record stream on a thread of its own and hands its records on in blocks, a few blocks ahead of the
// consumer: a shuffle feeding the COPC writer moves its records once, and the writer takes them a block at a
// time. Records come out in exactly the order the stream gives them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/run_ahead.hpp"

namespace zavo::base {

// Stream: `bool next(std::uint8_t* out)` copies its next record (record_len() bytes) to out, false at the
// end.
template <class Stream>
class BlocksAhead {
 public:
  // Blocks of about `block_bytes` (at least one record each).
  explicit BlocksAhead(Stream& stream, std::size_t block_bytes = 64 << 10, std::size_t depth = 4)
      : ahead_(
            [&stream, block_bytes]() -> std::optional<std::vector<std::uint8_t>> {
              const std::size_t len = stream.record_len();
              const std::size_t block_records = std::max<std::size_t>(1, block_bytes / len);
              std::vector<std::uint8_t> block(block_records * len);
              std::size_t n = 0;
              while (n < block_records && stream.next(block.data() + n * len)) ++n;
              if (n == 0) return std::nullopt;
              block.resize(n * len);
              return block;
            },
            1, depth) {}

  // The next block of whole records (valid until the next call); empty once the stream ended (or failed, or
  // was stopped).
  std::span<const std::uint8_t> next() {
    auto block = ahead_.next();
    if (!block) return {};
    current_ = std::move(*block);
    return current_;
  }
  // Stops the stream's thread and waits for it.
  void stop() { ahead_.stop(); }
  // Why the stream ended early, when its thread failed (out of memory).
  const std::optional<std::string>& failure() const { return ahead_.failure(); }

 private:
  RunAhead<std::vector<std::uint8_t>> ahead_;
  std::vector<std::uint8_t> current_;
};

}  // namespace zavo::base
