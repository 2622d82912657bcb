#pragma once
// Reads a LAS or LAZ file as its header and a stream of points.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/posix.hpp"
#include "las/error.hpp"
#include "las/header.hpp"
#include "las/point.hpp"

namespace zavo::las {

namespace detail {
class RecordSource;
}

class LasReader {
 public:
  // Opens the file and reads its header with VLRs and EVLRs. A LAZ file (compressed point format with a
  // "laszip encoded" record) is decompressed transparently.
  static Result<LasReader> open(const std::filesystem::path& path);

  LasReader(LasReader&&) noexcept;
  LasReader& operator=(LasReader&&) noexcept;
  ~LasReader();

  const LasHeader& header() const { return header_; }
  // Which file this reader is open on.
  base::FileIdentity file_identity() const { return file_identity_; }

  // One item per record the header announces: a point, or the error that stopped reading it; then
  // std::nullopt. After an error item every further call returns std::nullopt.
  std::optional<Result<LasPoint>> next();
  // next() into an existing point, reusing its storage: true with the point filled, false at the end,
  // or the error item.
  Result<bool> read_into(LasPoint& point);

  // The next raw record (header_.point_format.len() bytes, valid until the next call), with the same
  // item rule as next().
  std::optional<Result<std::span<const std::uint8_t>>> next_raw();

  // Records announced and not yet handed out.
  std::uint64_t remaining() const { return remaining_; }

 private:
  LasReader() = default;
  Result<void> refill();

  LasHeader header_;
  base::FileIdentity file_identity_;
  std::unique_ptr<detail::RecordSource> source_;
  std::uint64_t remaining_ = 0;
  bool failed_ = false;
  std::vector<std::uint8_t> batch_;  // records read ahead from the source, in large batches
  std::size_t batch_pos_ = 0;        // byte offset of the next record in batch_
  std::size_t batch_end_ = 0;        // bytes of batch_ that hold records
};

}  // namespace zavo::las
