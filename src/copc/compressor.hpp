#pragma once
// Writes the point data of a COPC file: the chunk-table offset placeholder, one LAZ chunk per octree
// node (each with a fresh codec state), and at the end the chunk table.
#include <cstdint>
#include <span>
#include <vector>

#include "copc/error.hpp"
#include "las/file_io.hpp"
#include "laz/laz.hpp"

namespace zavo::copc {

struct ChunkInfo {
  std::int32_t point_count = 0;
  std::int32_t byte_size = 0;
  std::uint64_t offset = 0;
};

class CopcCompressor {
 public:
  // `out` stands at the offset to point data; the placeholder is written there.
  static Result<CopcCompressor> create(io::FileWriter out, const laz::LazVlr& vlr);

  // Compresses whole records as one chunk at the end of the point data.
  io::IoResult<ChunkInfo> compress_chunk(std::span<const std::uint8_t> records);
  // Appends a chunk that was already compressed elsewhere (e.g. on a worker) holding `point_count` records.
  io::IoResult<ChunkInfo> append_chunk(std::span<const std::uint8_t> bytes, std::uint64_t point_count);
  // Patches the placeholder with the current position and writes the chunk table there.
  io::IoResult<void> finish();

  const laz::LazVlr& vlr() const { return vlr_; }
  std::uint32_t record_size() const { return record_size_; }
  io::FileWriter& stream() { return out_; }
  const std::vector<laz::ChunkTableEntry>& chunk_table() const { return table_; }

 private:
  CopcCompressor(io::FileWriter out, laz::LazVlr vlr, laz::ChunkCompressor compressor);
  io::FileWriter out_;
  laz::LazVlr vlr_;
  laz::ChunkCompressor compressor_;
  std::uint32_t record_size_ = 0;
  std::vector<laz::ChunkTableEntry> table_;
  std::uint64_t placeholder_ = 0;
  std::uint64_t chunk_start_ = 0;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace zavo::copc
