#pragma once
// What the two LAZ chunk targets share: reading the input's front matter and decoding the chunk, whole and
// for its coordinates alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "laz/laz.hpp"

namespace zavo::fuzz {

struct Bytes {
  const std::uint8_t* data;
  std::size_t size;

  std::optional<std::uint8_t> byte() {
    if (size < 1) return std::nullopt;
    --size;
    return *data++;
  }
  std::optional<std::uint16_t> u16() {
    if (size < 2) return std::nullopt;
    std::uint16_t v;
    std::memcpy(&v, data, 2);
    data += 2;
    size -= 2;
    return v;
  }
};

// A count byte, then type, size and version (u16 each) per item.
inline bool raw_items(Bytes& in, laz::LazVlr& vlr) {
  const auto count = in.byte();
  if (!count) return false;
  for (int i = 0; i < *count % 7; ++i) {
    const auto type = in.u16(), size = in.u16(), version = in.u16();
    if (!type || !size || !version) return false;
    vlr.items.push_back(laz::LazItem{*type, *size, *version});
  }
  return true;
}

// Decodes the announced number of records of the chunk that fills the rest of the input, as the readers
// do: the output sized for the records, the chunk's bytes exactly what the file holds.
inline void decode_chunk(const laz::LazVlr& vlr, Bytes& in) {
  const auto count = in.u16();
  if (!count) return;
  auto decompressor = laz::ChunkDecompressor::create(vlr);
  if (!decompressor) return;
  const std::size_t record_size = vlr.record_size();
  // The readers bound a chunk's decoded size before they decode it; so does this.
  if (record_size * *count > (std::size_t{64} << 20)) return;
  std::vector<std::uint8_t> out(record_size * *count);
  // A copy of exactly the chunk's size, so that a read past its end is caught.
  std::vector<std::uint8_t> chunk(in.data, in.data + in.size);
  const auto first = decompressor->decompress(chunk, *count, out);
  // The readers reuse one decompressor for chunk after chunk: nothing of a chunk may leak into the next.
  const std::vector<std::uint8_t> first_out = out;
  const auto again = decompressor->decompress(chunk, *count, out);
  if (first.has_value() != again.has_value()) std::abort();
  if (first && (*first != *again || out != first_out)) std::abort();
  // Decoding the coordinates alone gives the same length and coordinates wherever whole records decode.
  auto coordinates = laz::ChunkDecompressor::create(vlr, laz::DecodedFields::coordinates);
  if (!coordinates) std::abort();
  std::vector<std::uint8_t> xyz(out.size());
  const auto alone = coordinates->decompress(chunk, *count, xyz);
  if (!first || record_size < 12) return;
  if (!alone || *alone != *first) std::abort();
  for (std::size_t i = 0; i < *count; ++i) {
    if (std::memcmp(xyz.data() + i * record_size, first_out.data() + i * record_size, 12) != 0) std::abort();
  }
}

}  // namespace zavo::fuzz
