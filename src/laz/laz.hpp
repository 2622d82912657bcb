#pragma once
// LAZ codec, public face: the "laszip encoded" record, one-chunk compression and decompression of raw
// point records, and the chunk table. Knows nothing of LAS headers; records are raw bytes.
//
// A chunk is always coded with a fresh codec state, so chunks are independent of each other and can be
// compressed or decompressed on any thread. Compressor 2 (point-wise chunked) serves point formats 0-5,
// compressor 3 (layered chunked) formats 6-10; compressor 1 (point-wise, one endless chunk) is read only.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace zavo::laz {

struct LazError {
  std::string message;
};

template <class T>
using Result = std::expected<T, LazError>;

inline constexpr char kLazUserId[] = "laszip encoded";
inline constexpr std::uint16_t kLazRecordId = 22204;
inline constexpr std::uint32_t kVariableChunkSize = 0xFFFFFFFFu;
// The most record bytes a reader decodes from one chunk at once. A chunk's point count is read from the
// file: readers refuse a count whose records would need more, before allocating anything for them.
inline constexpr std::uint64_t kMaxChunkRecordBytes = std::uint64_t{512} << 20;

// Point-wise chunks of at most this many records code their extra bytes without a model per byte: the
// models would start to adapt only after it. Writers of records with many extra bytes chunk by it.
inline constexpr std::uint32_t kModelFreeByteChunk = 132;

enum class ItemType : std::uint16_t {
  Byte = 0,
  Point10 = 6,
  GpsTime11 = 7,
  Rgb12 = 8,
  Wavepacket13 = 9,
  Point14 = 10,
  Rgb14 = 11,
  RgbNir14 = 12,
  Wavepacket14 = 13,
  Byte14 = 14,
};

struct LazItem {
  std::uint16_t type = 0;
  std::uint16_t size = 0;
  std::uint16_t version = 0;
  bool operator==(const LazItem&) const = default;
};

// Contents of the "laszip encoded" VLR (34 + 6 x items bytes).
struct LazVlr {
  std::uint16_t compressor = 2;  // 0 none, 1 point-wise, 2 point-wise chunked, 3 layered chunked
  std::uint16_t coder = 0;       // 0 arithmetic
  std::uint8_t version_major = 2;
  std::uint8_t version_minor = 2;
  std::uint16_t version_revision = 0;
  std::uint32_t options = 0;
  std::uint32_t chunk_size = 50000;  // kVariableChunkSize: every chunk's count is in the chunk table
  std::int64_t number_of_special_evlrs = -1;
  std::int64_t offset_to_special_evlrs = -1;
  std::vector<LazItem> items;

  static Result<LazVlr> parse(std::span<const std::uint8_t> data);
  std::vector<std::uint8_t> to_bytes() const;
  // Items for a LAS point format (0-10) with `extra_bytes` extra bytes: POINT10 v2 (+GPSTIME11, RGB12,
  // BYTE) with compressor 2 for formats 0-3; POINT14 v3 (+RGB14 or RGBNIR14, BYTE14) with compressor 3
  // for 6-8. Wave-packet formats are refused.
  static Result<LazVlr> for_point_format(std::uint8_t format, std::uint16_t extra_bytes, std::uint32_t chunk_size);
  // Sum of the item sizes: the raw record length.
  std::uint32_t record_size() const;
  bool variable_chunks() const { return chunk_size == kVariableChunkSize; }
  bool operator==(const LazVlr&) const = default;
};

// Compresses runs of records, each run one chunk with a fresh codec state.
class ChunkCompressor {
 public:
  // Fails for items this codec does not write.
  static Result<ChunkCompressor> create(const LazVlr& vlr);
  ChunkCompressor(ChunkCompressor&&) noexcept;
  ChunkCompressor& operator=(ChunkCompressor&&) noexcept;
  ~ChunkCompressor();

  // Compresses records.size() / record_size() whole records as one chunk and appends the chunk's bytes
  // to `out`. Reuses its internal buffers from call to call.
  void compress(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& out);

 private:
  struct Impl;
  explicit ChunkCompressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a decompressor decodes of each record.
enum class DecodedFields {
  all,
  // X, Y and Z; the other fields of every record after a chunk's first hold unspecified values. Layered
  // chunks then skip the layers of the other fields (about half the work); point-wise chunks decode whole.
  coordinates,
};

// Decompresses chunks.
class ChunkDecompressor {
 public:
  // Fails for items this codec does not read.
  static Result<ChunkDecompressor> create(const LazVlr& vlr, DecodedFields fields = DecodedFields::all);
  ChunkDecompressor(ChunkDecompressor&&) noexcept;
  ChunkDecompressor& operator=(ChunkDecompressor&&) noexcept;
  ~ChunkDecompressor();

  // Decompresses `count` records of the chunk that starts at bytes[0] into out (count x record_size
  // bytes). `bytes` must hold the whole chunk and may extend past it. Returns the number of bytes the
  // chunk occupied where the format tells it (layered chunks); point-wise chunks return the bytes the
  // arithmetic decoder consumed. Corrupt or truncated data gives an error, never a read outside `bytes`.
  Result<std::size_t> decompress(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                 std::span<std::uint8_t> out);

 private:
  struct Impl;
  explicit ChunkDecompressor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ChunkTableEntry {
  std::uint64_t point_count = 0;  // with fixed-size chunks: the chunk size (the last chunk may hold fewer)
  std::uint64_t byte_count = 0;
  bool operator==(const ChunkTableEntry&) const = default;
};

// The chunk table as stored after the point data: version 0 (u32), number of chunks (u32), then the
// arithmetic-coded counts (point counts only with variable-size chunks) and byte counts.
std::vector<std::uint8_t> encode_chunk_table(std::span<const ChunkTableEntry> chunks, bool variable_size);
// Decodes a table; `fixed_chunk_size` fills the point counts of fixed-size tables. Refuses more than
// `max_chunks` chunks (the caller bounds it by what the file can hold).
Result<std::vector<ChunkTableEntry>> decode_chunk_table(std::span<const std::uint8_t> bytes, bool variable_size,
                                                       std::uint32_t fixed_chunk_size, std::uint64_t max_chunks);

}  // namespace zavo::laz
