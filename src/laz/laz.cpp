/*
 * Reads and writes the LAZ record, which is a fixed 34-byte header followed by one 6-byte entry
 * per item, and derives the item list for a point format. It routes chunk work to one of two
 * codecs: the point-wise codec handles compressors 1 and 2, and the layered codec handles
 * compressor 3. It also encodes and decodes the chunk table, an arithmetic-coded stream after an
 * 8-byte header in which each entry is predicted from the previous one.
 */
#include "laz/laz.hpp"

#include <fmt/format.h>

#include <cstring>

#include "laz/detail/arithmetic_coder.hpp"
#include "laz/detail/integer_compressor.hpp"
#include "laz/detail/layered_codec.hpp"
#include "laz/detail/pointwise_codec.hpp"

namespace zavo::laz {
namespace {

// Copies sizeof(T) bytes at `at` in native byte order with no bounds check, so every caller must
// first make sure that at + sizeof(T) fits in `d`.
template <class T>
T get(std::span<const std::uint8_t> d, std::size_t at) {
  T v;
  std::memcpy(&v, d.data() + at, sizeof(T));
  return v;
}

LazError error(std::string message) { return LazError{std::move(message)}; }

// The fixed fields take 2+2+1+1+2+4+4+8+8 bytes, and the 16-bit item count brings the total to 34.
constexpr std::size_t kVlrFixedSize = 34;

}  // namespace

// ------------------------------------------------------------------------------------------ LAZ record

Result<LazVlr> LazVlr::parse(std::span<const std::uint8_t> data) {
  if (data.size() < kVlrFixedSize) {
    return std::unexpected(error(fmt::format("LAZ record too short: {} bytes, at least 34 expected", data.size())));
  }
  LazVlr vlr;
  vlr.compressor = get<std::uint16_t>(data, 0);
  vlr.coder = get<std::uint16_t>(data, 2);
  vlr.version_major = data[4];
  vlr.version_minor = data[5];
  vlr.version_revision = get<std::uint16_t>(data, 6);
  vlr.options = get<std::uint32_t>(data, 8);
  vlr.chunk_size = get<std::uint32_t>(data, 12);
  vlr.number_of_special_evlrs = get<std::int64_t>(data, 16);
  vlr.offset_to_special_evlrs = get<std::int64_t>(data, 24);
  const std::uint16_t items = get<std::uint16_t>(data, 32);
  // Each item takes 6 bytes, and the count was read before the check could be made. For example, 3
  // items need 34 + 18 = 52 bytes.
  if (data.size() < kVlrFixedSize + 6u * items) {
    return std::unexpected(error(fmt::format("LAZ record too short for its {} items: {} bytes", items, data.size())));
  }
  vlr.items.reserve(items);
  for (std::size_t i = 0; i < items; ++i) {
    const std::size_t at = kVlrFixedSize + 6 * i;
    vlr.items.push_back(
        LazItem{get<std::uint16_t>(data, at), get<std::uint16_t>(data, at + 2), get<std::uint16_t>(data, at + 4)});
  }
  // The compressor and coder are only validated after the items are read. Compressors 0 to 3 pass
  // here, and the chunk codecs below then narrow that set further.
  if (vlr.compressor > 3) {
    return std::unexpected(error(fmt::format("unknown LAZ compressor {}", vlr.compressor)));
  }
  if (vlr.coder != 0) return std::unexpected(error(fmt::format("unknown LAZ coder {}", vlr.coder)));
  return vlr;
}

// The fields must go out in the same order and widths that parse reads them. put_at takes each
// width from the member's own type.
std::vector<std::uint8_t> LazVlr::to_bytes() const {
  // Sized once and filled in place: growing it field by field trips a false stringop-overflow warning in
  // g++ 12 at -O3.
  std::vector<std::uint8_t> out(kVlrFixedSize + 6 * items.size());
  std::size_t at = 0;
  auto put_at = [&](auto v) {
    std::memcpy(out.data() + at, &v, sizeof v);
    at += sizeof v;
  };
  put_at(compressor);
  put_at(coder);
  put_at(version_major);
  put_at(version_minor);
  put_at(version_revision);
  put_at(options);
  put_at(chunk_size);
  put_at(number_of_special_evlrs);
  put_at(offset_to_special_evlrs);
  // The item count is written as 16 bits, matching the field that parse reads at offset 32.
  put_at(static_cast<std::uint16_t>(items.size()));
  for (const auto& item : items) {
    put_at(item.type);
    put_at(item.size);
    put_at(item.version);
  }
  return out;
}

// Formats 0 to 3 map to compressor 2 with item version 2. Formats 6 to 8 map to compressor 3 with
// version 3. Any other format is refused. For example, format 3 with 4 extra bytes gives items of
// 20, 8, 6 and 4 bytes, a 38-byte record.
Result<LazVlr> LazVlr::for_point_format(std::uint8_t format, std::uint16_t extra_bytes, std::uint32_t chunk_size) {
  LazVlr vlr;
  vlr.chunk_size = chunk_size;
  auto add = [&](ItemType type, std::uint16_t size, std::uint16_t version) {
    vlr.items.push_back(LazItem{static_cast<std::uint16_t>(type), size, version});
  };
  switch (format) {
    case 0:
    case 1:
    case 2:
    case 3:
      vlr.compressor = 2;
      add(ItemType::Point10, 20, 2);
      if (format == 1 || format == 3) add(ItemType::GpsTime11, 8, 2);
      if (format == 2 || format == 3) add(ItemType::Rgb12, 6, 2);
      if (extra_bytes) add(ItemType::Byte, extra_bytes, 2);
      return vlr;
    case 6:
    case 7:
    case 8:
      vlr.compressor = 3;
      add(ItemType::Point14, 30, 3);
      if (format == 7) add(ItemType::Rgb14, 6, 3);
      if (format == 8) add(ItemType::RgbNir14, 8, 3);
      if (extra_bytes) add(ItemType::Byte14, extra_bytes, 3);
      return vlr;
    default:
      return std::unexpected(error(fmt::format("point format {} cannot be written as LAZ", format)));
  }
}

// The sum of the item sizes. It is zero for an empty item list, which decompress rejects.
std::uint32_t LazVlr::record_size() const {
  std::uint32_t total = 0;
  for (const auto& item : items) total += item.size;
  return total;
}

// ------------------------------------------------------------------------------------------- chunk codecs

struct ChunkCompressor::Impl {
  std::unique_ptr<detail::PointwiseCodec> pointwise;
  std::unique_ptr<detail::LayeredChunkEncoder> layered;
};

// Writing supports only compressors 2 and 3. The point-wise codec is created with decoding set to
// false, and compressor 1 is refused even though it can be read.
Result<ChunkCompressor> ChunkCompressor::create(const LazVlr& vlr) {
  auto impl = std::make_unique<Impl>();
  if (vlr.compressor == 2) {
    auto codec = detail::PointwiseCodec::create(vlr, false);
    if (!codec) return std::unexpected(codec.error());
    impl->pointwise = std::move(*codec);
  } else if (vlr.compressor == 3) {
    auto codec = detail::LayeredChunkEncoder::create(vlr);
    if (!codec) return std::unexpected(codec.error());
    // The layered encoder is returned by value, so it is moved onto the heap to keep Impl's layout
    // fixed.
    impl->layered = std::make_unique<detail::LayeredChunkEncoder>(std::move(*codec));
  } else {
    return std::unexpected(error(fmt::format("LAZ compressor {} is not written", vlr.compressor)));
  }
  return ChunkCompressor(std::move(impl));
}

ChunkCompressor::ChunkCompressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChunkCompressor::ChunkCompressor(ChunkCompressor&&) noexcept = default;
ChunkCompressor& ChunkCompressor::operator=(ChunkCompressor&&) noexcept = default;
ChunkCompressor::~ChunkCompressor() = default;

// create sets exactly one of the two codecs, so a missing point-wise codec means the layered one
// is present.
void ChunkCompressor::compress(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& out) {
  if (impl_->pointwise) {
    impl_->pointwise->compress(records, out);
  } else {
    impl_->layered->compress(records, out);
  }
}

struct ChunkDecompressor::Impl {
  std::unique_ptr<detail::PointwiseCodec> pointwise;
  std::unique_ptr<detail::LayeredChunkDecoder> layered;
  std::uint32_t record_size = 0;
};

// Only the layered decoder uses `fields`. The point-wise codec always decodes every item.
Result<ChunkDecompressor> ChunkDecompressor::create(const LazVlr& vlr, DecodedFields fields) {
  auto impl = std::make_unique<Impl>();
  impl->record_size = vlr.record_size();
  if (vlr.compressor == 1 || vlr.compressor == 2) {
    auto codec = detail::PointwiseCodec::create(vlr, true);
    if (!codec) return std::unexpected(codec.error());
    impl->pointwise = std::move(*codec);
  } else if (vlr.compressor == 3) {
    auto codec = detail::LayeredChunkDecoder::create(vlr, fields == DecodedFields::coordinates);
    if (!codec) return std::unexpected(codec.error());
    impl->layered = std::make_unique<detail::LayeredChunkDecoder>(std::move(*codec));
  } else {
    return std::unexpected(error(fmt::format("LAZ compressor {} is not supported", vlr.compressor)));
  }
  return ChunkDecompressor(std::move(impl));
}

ChunkDecompressor::ChunkDecompressor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChunkDecompressor::ChunkDecompressor(ChunkDecompressor&&) noexcept = default;
ChunkDecompressor& ChunkDecompressor::operator=(ChunkDecompressor&&) noexcept = default;
ChunkDecompressor::~ChunkDecompressor() = default;

Result<std::size_t> ChunkDecompressor::decompress(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                                  std::span<std::uint8_t> out) {
  // The check divides rather than multiplies count by the record size, so a huge count cannot
  // overflow. For example, a 380-byte buffer with 38-byte records allows at most 10 records. A
  // zero record size is rejected before the division.
  if (impl_->record_size == 0 || count > out.size() / impl_->record_size) {
    return std::unexpected(error("LAZ chunk output buffer too small"));
  }
  if (impl_->layered) return impl_->layered->decompress(bytes, count, out);
  auto& codec = *impl_->pointwise;
  // A point-wise chunk is decoded in a single pass: begin() at its first byte, then read() all
  // `count` records. consumed() then reports the chunk's length, which the caller can use to find
  // the next chunk.
  if (auto r = codec.begin(bytes); !r) return std::unexpected(r.error());
  if (auto r = codec.read(out.first(static_cast<std::size_t>(count) * impl_->record_size)); !r) {
    return std::unexpected(r.error());
  }
  return codec.consumed();
}

// ---------------------------------------------------------------------------------------------- chunk table

std::vector<std::uint8_t> encode_chunk_table(std::span<const ChunkTableEntry> chunks, bool variable_size) {
  // Version 0, then the number of chunks; sized up front (see LazVlr::to_bytes).
  std::vector<std::uint8_t> out(8, 0);
  const auto count_field = static_cast<std::uint32_t>(chunks.size());
  std::memcpy(out.data() + 4, &count_field, sizeof count_field);
  // An empty table is just the 8-byte header with no coded stream. decode_chunk_table returns
  // early on a zero count to match.
  if (chunks.empty()) return out;
  // The coded stream follows the header, which is where the decoder starts reading, at byte 8.
  // done() ends the stream and must run after the last entry.
  detail::ArithmeticEncoder enc(out);
  // The two contexts are used below: context 0 for point counts and context 1 for byte counts.
  detail::IntegerCompressor ic(32, 2, false);
  std::uint32_t prev_count = 0;
  std::uint32_t prev_bytes = 0;
  for (const auto& c : chunks) {
    // Each entry is predicted from the previous one; the table holds 32-bit values.
    const auto count = static_cast<std::uint32_t>(c.point_count);
    const auto bytes = static_cast<std::uint32_t>(c.byte_count);
    // Point counts are stored only for variable-size chunks. A fixed-size table holds byte counts
    // alone, and the decoder fills the point counts from fixed_chunk_size.
    if (variable_size) ic.compress(enc, static_cast<std::int32_t>(prev_count), static_cast<std::int32_t>(count), 0);
    ic.compress(enc, static_cast<std::int32_t>(prev_bytes), static_cast<std::int32_t>(bytes), 1);
    prev_count = count;
    prev_bytes = bytes;
  }
  enc.done();
  return out;
}

Result<std::vector<ChunkTableEntry>> decode_chunk_table(std::span<const std::uint8_t> bytes, bool variable_size,
                                                       std::uint32_t fixed_chunk_size, std::uint64_t max_chunks) {
  if (bytes.size() < 8) return std::unexpected(error("LAZ chunk table is truncated"));
  const auto version = get<std::uint32_t>(bytes, 0);
  if (version != 0) return std::unexpected(error(fmt::format("unknown LAZ chunk table version {}", version)));
  const auto count = get<std::uint32_t>(bytes, 4);
  // The count is bounded by max_chunks before reserve, so a corrupt header cannot request an
  // oversized allocation.
  if (count > max_chunks) {
    return std::unexpected(
        error(fmt::format("LAZ chunk table lists {} chunks, more than the file can hold ({})", count, max_chunks)));
  }
  std::vector<ChunkTableEntry> chunks;
  if (count == 0) return chunks;
  chunks.reserve(count);
  detail::ArithmeticDecoder dec;
  dec.init(bytes.subspan(8));
  detail::IntegerCompressor ic(32, 2, true);
  std::uint32_t prev_count = 0;
  std::uint32_t prev_bytes = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    ChunkTableEntry e;
    if (variable_size) {
      // Each value is predicted from the previously decoded one, in the encoder's exact order: the
      // point count in context 0, then the byte count in context 1. Any difference in that order
      // would desynchronise every entry that follows.
      prev_count = static_cast<std::uint32_t>(ic.decompress(dec, static_cast<std::int32_t>(prev_count), 0));
      e.point_count = prev_count;
    } else {
      e.point_count = fixed_chunk_size;
    }
    prev_bytes = static_cast<std::uint32_t>(ic.decompress(dec, static_cast<std::int32_t>(prev_bytes), 1));
    e.byte_count = prev_bytes;
    // Checking after every entry stops at the first read past the end of the data, so the function
    // returns an error instead of entries decoded from missing bytes.
    if (dec.overrun()) return std::unexpected(error("LAZ chunk table is truncated or corrupt"));
    chunks.push_back(e);
  }
  return chunks;
}

}  // namespace zavo::laz
