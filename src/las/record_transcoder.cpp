#include "las/record_transcoder.hpp"

#include <cstring>

#include "las/file_io.hpp"

namespace zavo::las {

RecordTranscoder::RecordTranscoder(const PointFormat& from, const Transforms& from_transforms,
                                   const PointFormat& to, const Transforms& to_transforms)
    : from_(from), to_(to), from_t_(from_transforms), to_t_(to_transforms) {
  // Compression is a property of the file, not of the record. Every field of an extended record survives
  // decoding and encoding unchanged (the scan angle's steps go through a float exactly); legacy ones do not
  // (the overlap class, the scan angle's rounding), so they take the general path.
  PointFormat a = from, b = to;
  a.is_compressed = b.is_compressed = false;
  same_layout_ = a == b && a.is_extended;
}

Result<void> RecordTranscoder::transcode(std::span<const std::uint8_t> in, std::uint8_t* out) {
  if (!same_layout_) {
    decode_point(in, from_, from_t_, point_);
    return encode_point(point_, to_, to_t_, {out, to_.len()});
  }
  const Transform* from[3] = {&from_t_.x, &from_t_.y, &from_t_.z};
  const Transform* to[3] = {&to_t_.x, &to_t_.y, &to_t_.z};
  std::int32_t coordinates[3];
  for (int axis = 0; axis < 3; ++axis) {
    auto n = to[axis]->inverse(from[axis]->direct(io::load_le<std::int32_t>(in.data() + 4 * axis)));
    if (!n) return std::unexpected(n.error());
    coordinates[axis] = *n;
  }
  for (int axis = 0; axis < 3; ++axis) io::store_le(out + 4 * axis, coordinates[axis]);
  std::memcpy(out + 12, in.data() + 12, to_.len() - 12);
  return {};
}

}  // namespace zavo::las
