#pragma once
// Compact form of the point records that wait in a node until its chunk is written. Records go in blocks of
// up to kBlockRecords; each field of a record is stored as its difference from the record before (the bits
// that changed, for flag and class bytes), bit-packed at the widest difference in the block. Placement keeps
// every record of a level-of-detail write until the end, so this is most of its memory; it is a few times
// smaller than the raw records and costs a few nanoseconds a record each way (a record is packed once and
// unpacked once, just before its node is compressed).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "las/point_format.hpp"

namespace zavo::copc::detail {

class RecordPacking {
 public:
  static constexpr std::size_t kBlockRecords = 32;

  // For records of `format` (an output format: 6, 7 or 8, with or without extra bytes).
  explicit RecordPacking(const las::PointFormat& format);

  std::size_t record_len() const { return record_len_; }

  // Appends a block of `count` (1 to kBlockRecords) records to `out`, each coded against the one before it;
  // the first against `previous`, or stored whole when `previous` is null.
  void pack(const std::uint8_t* records, std::size_t count, const std::uint8_t* previous,
            std::vector<std::uint8_t>& out) const;
  // Unpacks the block at `in` onto the end of `out`; `previous` as it was given to pack(). At least 8 bytes
  // must be readable past the block's end. Returns the block's size in bytes.
  std::size_t unpack(const std::uint8_t* in, const std::uint8_t* previous,
                     std::vector<std::uint8_t>& out) const;

 private:
  // How a field is coded: its numeric difference from the one before (zigzagged), or the bits that changed.
  // The flag byte's changed bits go top two first: its scan direction and edge bits change from point to
  // point, the others hardly ever. The user byte often holds a number (a gain, say) near the one before.
  enum class Kind : std::uint8_t {
    Difference8,
    Difference16,
    Difference32,
    Difference64,
    ChangedFlags8,
    Changed8,
    Changed16,
    Changed32,
    Changed64
  };
  struct Field {
    std::uint16_t offset;
    Kind kind;
  };

  std::vector<Field> fields_;
  std::size_t record_len_ = 0;
};

// Orders records for compression: by GPS time (its bits, ordered as the numbers), then by their bytes, so
// that equal times give one order whatever order the records came in.
std::uint64_t gps_order_key(const std::uint8_t* record);
inline constexpr std::size_t kGpsTimeOffset = 22;  // in records of formats 6, 7 and 8

}  // namespace zavo::copc::detail
