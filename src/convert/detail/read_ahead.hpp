#pragma once
// Reads a LAS/LAZ file's records on a thread of its own, a few blocks ahead of the consumer, rewritten in
// the COPC writer's point format on the way, so that decompression and the rewriting overlap the consumer's
// work. Items come out as LasReader::next_raw gives them (a record, or the error that stopped reading,
// then nothing); a failure of the reading thread itself (out of memory) ends the items with one error item.
// A record that cannot be rewritten (its coordinates do not fit the output's transforms) ends the items
// too, and failure() tells why: the writer could not have taken that point either.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/run_ahead.hpp"
#include "las/reader.hpp"
#include "las/record_transcoder.hpp"

namespace zavo::convert::detail {

class RecordsAhead {
 public:
  // Records go in blocks of about `block_bytes` (at least one record each).
  RecordsAhead(las::LasReader reader, las::RecordTranscoder transcoder, std::size_t block_bytes = 64 << 10,
               std::size_t depth = 8)
      : len_(transcoder.to_len()),
        ahead_([producer = std::make_shared<Producer>(
                    std::move(reader), std::move(transcoder),
                    std::max<std::size_t>(1, block_bytes / len_))] { return producer->next(); },
               1, depth) {}

  // The next item, then nothing once the file's items are exhausted. The producer starts on the first call.
  std::optional<las::Result<std::span<const std::uint8_t>>> next() {
    while (at_ == block_.records.size()) {
      if (block_.read_error) {
        auto error = std::move(*block_.read_error);
        block_.read_error.reset();
        return std::unexpected(std::move(error));
      }
      if (block_.failure) {
        failure_ = std::move(block_.failure);
        block_.failure.reset();
      }
      if (failure_) return std::nullopt;
      auto next_block = ahead_.next();
      if (!next_block) {
        if (ahead_.failure() && !failure_reported_) {
          failure_reported_ = true;
          return las::fail("reading ahead failed: " + *ahead_.failure());
        }
        return std::nullopt;
      }
      block_ = std::move(*next_block);
      at_ = 0;
    }
    std::span<const std::uint8_t> record(block_.records.data() + at_, len_);
    at_ += len_;
    return record;
  }
  // Stops the producer and waits for it; later calls of next() give nothing.
  void stop() { ahead_.stop(); }
  // Why the records ended before the file's end, when a record could not be rewritten.
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  struct Block {
    std::vector<std::uint8_t> records;
    std::optional<las::LasError> read_error;  // after the records: the reader ends there
    std::optional<std::string> failure;       // after the records: a record that could not be rewritten
  };

  class Producer {
   public:
    Producer(las::LasReader reader, las::RecordTranscoder transcoder, std::size_t block_records)
        : reader_(std::move(reader)), transcoder_(std::move(transcoder)), block_records_(block_records) {}

    std::optional<Block> next() {
      if (ended_) return std::nullopt;
      const std::size_t len = transcoder_.to_len();
      Block block;
      block.records.resize(block_records_ * len);
      std::size_t n = 0;
      while (n < block_records_) {
        auto raw = reader_.next_raw();
        if (!raw) {
          ended_ = true;
          break;
        }
        if (!*raw) {
          block.read_error = std::move(raw->error());
          ended_ = true;
          break;
        }
        if (auto done = transcoder_.transcode(**raw, block.records.data() + n * len); !done) {
          block.failure = std::move(done.error().message);
          ended_ = true;
          break;
        }
        ++n;
      }
      block.records.resize(n * len);
      if (n == 0 && !block.read_error && !block.failure) return std::nullopt;
      return block;
    }

   private:
    las::LasReader reader_;
    las::RecordTranscoder transcoder_;
    std::size_t block_records_;
    bool ended_ = false;
  };

  std::size_t len_;
  base::RunAhead<Block> ahead_;
  Block block_;
  std::size_t at_ = 0;
  bool failure_reported_ = false;
  std::optional<std::string> failure_;
};

}  // namespace zavo::convert::detail
