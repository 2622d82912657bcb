#pragma once
// Reads and decompresses the chunks of a query's nodes in order, optionally decoding upcoming chunks on
// worker threads (each with its own decompressor; chunks are independent).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "copc/error.hpp"
#include "copc/octree.hpp"
#include "las/file_io.hpp"
#include "laz/laz.hpp"

namespace zavo::copc::detail {

// A node's raw records. The storage is left uninitialised before decoding and handed back to the loader
// once consumed, so a query allocates only for its largest chunks.
struct DecodedChunk {
  std::unique_ptr<std::uint8_t[]> storage;
  std::size_t capacity = 0;
  std::uint64_t point_count = 0;
  const std::uint8_t* data() const { return storage.get(); }
};

class ChunkLoader {
 public:
  // `file` must outlive the loader; it is only read with positional reads. Offsets are relative to
  // `start`. A node counting more points than `max_points` (the header's count), or more than
  // laz::kMaxChunkRecordBytes of records, is refused before anything is allocated for it.
  static Result<std::unique_ptr<ChunkLoader>> create(const io::FileReader& file, std::uint64_t start,
                                                     const laz::LazVlr& vlr, std::size_t record_len,
                                                     std::uint64_t max_points, std::vector<OctreeNode> nodes,
                                                     unsigned threads);
  virtual ~ChunkLoader() = default;
  // Starts decoding the first chunks now, before the first next() asks for them.
  virtual void start() = 0;
  // The next node's records in order; std::nullopt when every node was handed out.
  virtual std::optional<Result<DecodedChunk>> next() = 0;
  // Returns a consumed chunk's storage for reuse.
  virtual void recycle(DecodedChunk chunk) = 0;
};

}  // namespace zavo::copc::detail
