#pragma once
// Point-wise chunks (compressors 1 and 2): the chunk's first record is stored raw, every further record
// is arithmetic-coded item by item against the previous one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "laz/detail/arithmetic_coder.hpp"
#include "laz/laz.hpp"

namespace zavo::laz::detail {

class Point10Coder;
class GpsTime11Coder;
class Rgb12Coder;
class ByteCoder;
class Point10V1Decoder;
class GpsTime11V1Decoder;
class Rgb12V1Decoder;
class ByteV1Decoder;

class PointwiseCodec {
 public:
  // Fails for items or item versions this codec does not handle.
  static Result<std::unique_ptr<PointwiseCodec>> create(const LazVlr& vlr, bool decoding);
  ~PointwiseCodec();
  PointwiseCodec(const PointwiseCodec&) = delete;
  PointwiseCodec& operator=(const PointwiseCodec&) = delete;

  std::uint32_t record_size() const { return record_size_; }

  // Appends one chunk holding all of `records` (a whole number of records) to `out`.
  void compress(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& out);

  // Streaming decode of one chunk: begin() at the chunk's first byte, then read() as many records as
  // wanted. read() fails on truncated or corrupt data.
  Result<void> begin(std::span<const std::uint8_t> bytes);
  Result<void> read(std::span<std::uint8_t> out);
  // Bytes of the chunk consumed so far (the chunk's size once all its records are read).
  std::size_t consumed() const;

 private:
  enum class Kind : std::uint8_t { Point10, GpsTime11, Rgb12, Byte, Point10V1, GpsTime11V1, Rgb12V1, ByteV1 };
  struct Slot {
    Kind kind;
    std::uint32_t offset;
  };
  PointwiseCodec() = default;
  void init_items(const std::uint8_t* first);

  std::uint32_t record_size_ = 0;
  std::vector<Slot> slots_;
  std::unique_ptr<Point10Coder> point10_;
  std::unique_ptr<GpsTime11Coder> gps_time_;
  std::unique_ptr<Rgb12Coder> rgb_;
  std::unique_ptr<ByteCoder> bytes_;
  std::unique_ptr<Point10V1Decoder> point10_v1_;
  std::unique_ptr<GpsTime11V1Decoder> gps_time_v1_;
  std::unique_ptr<Rgb12V1Decoder> rgb_v1_;
  std::unique_ptr<ByteV1Decoder> bytes_v1_;

  ArithmeticDecoder dec_;
  std::span<const std::uint8_t> chunk_;
  bool first_pending_ = false;
  bool started_ = false;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace zavo::laz::detail
