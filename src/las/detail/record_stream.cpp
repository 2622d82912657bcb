/*
 * Uncompressed point records pass straight between a LAS file and its callers: RawRecordSource
 * reads fixed-length records from a FileReader already placed at the point data and stops after a
 * set count, while RawRecordSink forwards record bytes to a borrowed FileWriter. The factories
 * take the record length from the header's point format.
 */
#include "las/detail/record_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace zavo::las::detail {

namespace {

class RawRecordSource final : public RecordSource {
 public:
  RawRecordSource(io::FileReader in, std::size_t record_len, std::uint64_t count)
      : in_(std::move(in)), record_len_(record_len), count_(count) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // A failure met after some whole records were delivered is kept and returned here, so the
    // caller gets those records first and the error on the next call.
    if (pending_) return std::unexpected(*pending_);
    const std::uint64_t remaining = count_ - delivered_;
    // Whole records only, capped by what is left; e.g. a 100-byte buffer with 34-byte records and
    // 5 left asks for 2 records, 68 bytes.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size() / record_len_, remaining));
    const std::size_t want_bytes = want * record_len_;
    std::size_t got = 0;
    while (got < want_bytes) {
      auto n = in_.read_some(out.data() + got, want_bytes - got);
      if (!n) {
        pending_ = LasError{fmt::format("cannot read point record {} of {}: {}",
                                        delivered_ + got / record_len_ + 1, count_, n.error().message)};
        break;
      }
      if (*n == 0) {
        pending_ =
            LasError{fmt::format("the file ends inside the point data: point record {} of {} is missing",
                                 delivered_ + got / record_len_ + 1, count_)};
        break;
      }
      got += *n;
    }
    const std::size_t whole = got / record_len_;
    delivered_ += whole;
    // The error is returned at once only when nothing whole came back; otherwise it waits in
    // pending_.
    if (whole == 0 && pending_) return std::unexpected(*pending_);
    return whole;
  }

 private:
  io::FileReader in_;
  std::size_t record_len_;
  std::uint64_t count_;
  std::uint64_t delivered_ = 0;
  std::optional<LasError> pending_;  // reported by the call after the records read before it
};

class RawRecordSink final : public RecordSink {
 public:
  explicit RawRecordSink(io::FileWriter& out) : out_(out) {}

  Result<void> write(std::span<const std::uint8_t> records) override {
    if (auto w = out_.write(records); !w)
      return fail(fmt::format("cannot write point records: {}", w.error().message));
    return {};
  }

  Result<void> finish() override { return {}; }

 private:
  io::FileWriter& out_;
};

}  // namespace

std::unique_ptr<RecordSource> make_raw_source(io::FileReader in, const LasHeader& header,
                                              std::uint64_t count) {
  return std::make_unique<RawRecordSource>(std::move(in), header.point_format.len(), count);
}

std::unique_ptr<RecordSink> make_raw_sink(io::FileWriter& out, const LasHeader&) {
  return std::make_unique<RawRecordSink>(out);
}

}  // namespace zavo::las::detail
