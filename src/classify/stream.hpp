#pragma once
// The classifying stream: every point of the input file, with its class code set when it is a pole point
// or lies near a wire or crossarm segment, handed to the COPC writer in shuffled order.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/record_shuffle.hpp"
#include "base/run_ahead.hpp"
#include "classify/geometry.hpp"
#include "classify/wires.hpp"
#include "copc/reader.hpp"
#include "events/app_handle.hpp"
#include "las/point.hpp"
#include "las/record_transcoder.hpp"

namespace zavo::classify {

// What the stream classifies against; everything is borrowed and must outlive the stream.
struct ClassifyTargets {
  const PoleKeySet& poles;
  std::uint8_t pole_class = 0;
  std::span<const WireSegment> segments;
  const WireIndex& index;
  las::Transforms transforms;  // the header's, for the pole keys
};

// The input's points as records of the writer's format (formats 6 to 8), classified. Reading (with encoding)
// and classifying each run on a thread of their own, a few blocks ahead of the consumer; a point is counted,
// reported and classified in reading order. The records end at the end of the file, at a read error, or at
// a point its record cannot hold (that point is still counted and classified, as it was read).
class ClassifyingRecords {
 public:
  // `total` is the header's number of points; progress comes every `interval` points and at the total.
  // `points` are in `input_format` and the targets' transforms; the records come in `format` and
  // `transforms`.
  ClassifyingRecords(events::AppHandle app, std::string file, copc::PointIter points, ClassifyTargets targets,
                     std::uint64_t interval, std::uint64_t total, const las::PointFormat& input_format,
                     const las::PointFormat& format, const las::Transforms& transforms);
  ClassifyingRecords(const ClassifyingRecords&) = delete;
  ClassifyingRecords& operator=(const ClassifyingRecords&) = delete;

  // The next classified record (valid until the next call); empty at the end. The threads start on the
  // first call.
  std::span<const std::uint8_t> next();
  // Stops both threads and waits for them.
  void stop();
  std::size_t record_len() const { return format_.len(); }

  // Read once next() gave nothing (or after stop()).
  bool ended_early() const { return read_error_.has_value() || encode_error_.has_value(); }
  const std::optional<copc::CopcError>& read_error() const { return read_error_; }
  const std::optional<std::string>& encode_error() const { return encode_error_; }
  // Why a thread itself failed (out of memory), if one did.
  const std::optional<std::string>& failure() const;
  std::uint64_t processed() const { return processed_; }
  std::uint64_t pole_hits() const { return pole_hits_; }
  std::uint64_t wire_hits() const { return wire_hits_; }

 private:
  // Records read in a row, their coordinates as the points gave them, and the point that ended the reading
  // when its record could not be made.
  struct Block {
    std::vector<std::uint8_t> records;
    std::vector<double> xyz;
    std::optional<las::LasPoint> unencodable;
    std::optional<std::string> encode_error;
  };

  std::optional<Block> read_block();
  std::optional<Block> classify_block();
  void count_point(double x, double y, double z);
  std::uint8_t classify(double x, double y, double z, std::uint8_t class_code);
  bool is_pole(const PointKey& key) const;
  void report_progress();

  events::AppHandle app_;
  std::string file_;
  copc::PointIter points_;
  ClassifyTargets targets_;
  std::uint64_t interval_;
  std::uint64_t total_;
  las::PointFormat input_format_, format_;
  las::RecordTranscoder transcoder_;
  std::size_t block_records_;
  // Where the pole keys lie in plan: a bit per cell of 2^plan_shift_ units a side over their bounding box, so
  // that nearly every point is known to be no pole point without a look into the key set.
  std::vector<std::uint64_t> plan_;
  std::int64_t plan_x_ = 0, plan_y_ = 0;
  std::uint64_t plan_columns_ = 0, plan_rows_ = 0;
  unsigned plan_shift_ = 0;
  // The reading thread's.
  bool read_ended_ = false;
  std::optional<copc::CopcError> read_error_;
  // The classifying thread's.
  bool classify_ended_ = false;
  std::optional<std::string> encode_error_;
  std::uint64_t processed_ = 0;
  std::uint64_t pole_hits_ = 0;
  std::uint64_t wire_hits_ = 0;
  base::RunAhead<Block> read_;
  base::RunAhead<Block> classified_;
  // The consumer's.
  Block current_;
  std::size_t at_ = 0;
};

// min(95, 25 + trunc(processed / total x 70)), saturating.
std::uint32_t streaming_percent(std::uint64_t processed, std::uint64_t total);

// The classified records in shuffled order, through a buffer of `target` records. Records that end early
// end the stream at once.
class ShuffledClassifiedRecords {
 public:
  ShuffledClassifiedRecords(ClassifyingRecords& records, std::size_t target)
      : records_(records), buffer_(target, records.record_len()) {}

  // Copies the next record to `out`; false at the end of the stream.
  bool next(std::uint8_t* out);
  std::size_t record_len() const { return buffer_.record_len(); }

 private:
  ClassifyingRecords& records_;
  base::RecordShuffle buffer_;
};

}  // namespace zavo::classify
