/*
 * Lays out the LAZ point data of a COPC file: create writes an 8-byte placeholder, each
 * compress_chunk or append_chunk adds one chunk directly after the previous one and records its
 * point count and size, and finish stores the table's offset in the placeholder and writes the
 * table. Calls must come in that order, with finish once at the end. chunk_start_ always holds
 * where the next chunk will begin.
 */
#include "copc/compressor.hpp"

#include <limits>

namespace zavo::copc {

CopcCompressor::CopcCompressor(io::FileWriter out, laz::LazVlr vlr, laz::ChunkCompressor compressor)
    : out_(std::move(out)), vlr_(std::move(vlr)), compressor_(std::move(compressor)) {
  record_size_ = vlr_.record_size();
}

Result<CopcCompressor> CopcCompressor::create(io::FileWriter out, const laz::LazVlr& vlr) {
  auto compressor = laz::ChunkCompressor::create(vlr);
  if (!compressor) return fail(CopcError::laszip(compressor.error().message));
  CopcCompressor c(std::move(out), vlr, std::move(*compressor));
  // The 8 bytes at this position are rewritten by finish with the chunk table's offset.
  c.placeholder_ = c.out_.tell();
  const std::int64_t unknown = -1;
  if (auto w = c.out_.write(&unknown, sizeof unknown); !w) return fail(CopcError::io(w.error().message));
  // The first chunk starts right after the 8-byte placeholder.
  c.chunk_start_ = c.placeholder_ + 8;
  return c;
}

io::IoResult<ChunkInfo> CopcCompressor::compress_chunk(std::span<const std::uint8_t> records) {
  scratch_.clear();
  compressor_.compress(records, scratch_);
  // A trailing partial record is not counted; a record size of 0 gives a count of 0.
  const std::uint64_t count = record_size_ ? records.size() / record_size_ : 0;
  return append_chunk(scratch_, count);
}

io::IoResult<ChunkInfo> CopcCompressor::append_chunk(std::span<const std::uint8_t> bytes,
                                                     std::uint64_t point_count) {
  // A hierarchy entry holds both sizes as signed 32-bit numbers.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  // Checked before writing, so no byte of a rejected chunk reaches the file.
  if (bytes.size() > kMax || point_count > kMax)
    return std::unexpected(io::IoError{"a chunk is too large for a hierarchy entry", 0});
  if (auto w = out_.write(bytes); !w) return std::unexpected(w.error());
  const std::uint64_t end = out_.tell();
  // Example: a chunk starting at 1008 that ends the write at 5008 is 4000 bytes at offset 1008.
  ChunkInfo info{static_cast<std::int32_t>(point_count), static_cast<std::int32_t>(end - chunk_start_),
                 chunk_start_};
  table_.push_back({point_count, end - chunk_start_});
  chunk_start_ = end;
  return info;
}

io::IoResult<void> CopcCompressor::finish() {
  const std::uint64_t table_offset = out_.tell();
  const auto value = static_cast<std::int64_t>(table_offset);
  if (auto s = out_.seek(placeholder_); !s) return s;
  if (auto w = out_.write(&value, sizeof value); !w) return w;
  // Returns to the end so the table follows the last chunk instead of overwriting the first.
  if (auto s = out_.seek(table_offset); !s) return s;
  return out_.write(laz::encode_chunk_table(table_, true));
}

}  // namespace zavo::copc
