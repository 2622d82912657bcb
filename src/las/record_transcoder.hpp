#pragma once
// Rewrites raw records of one point format and transforms as records of another, exactly as decoding each
// into a LasPoint and encoding that would, without the point where the two formats are the same: then only
// the coordinates go through the transforms and every other byte is copied.
#include <cstdint>
#include <optional>
#include <span>

#include "las/error.hpp"
#include "las/point.hpp"

namespace zavo::las {

class RecordTranscoder {
 public:
  RecordTranscoder(const PointFormat& from, const Transforms& from_transforms, const PointFormat& to,
                   const Transforms& to_transforms);

  // `in` holds one record of the source format; `out` gets to.len() bytes. Fails as encode_point fails.
  Result<void> transcode(std::span<const std::uint8_t> in, std::uint8_t* out);

  std::size_t from_len() const { return from_.len(); }
  std::size_t to_len() const { return to_.len(); }

 private:
  PointFormat from_, to_;
  Transforms from_t_, to_t_;
  bool same_layout_;
  LasPoint point_;  // reused by the general path
};

}  // namespace zavo::las
