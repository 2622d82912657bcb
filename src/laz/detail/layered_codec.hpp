#pragma once
// Layered chunks (compressor 3: POINT14, RGB14, RGBNIR14, BYTE14 items of point formats 6-10). Each
// field group of a chunk is coded in its own layer, with its own arithmetic encoder.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "laz/laz.hpp"

namespace zavo::laz::detail {

class LayeredChunkEncoder {
 public:
  static Result<LayeredChunkEncoder> create(const LazVlr& vlr);
  LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept;
  LayeredChunkEncoder& operator=(LayeredChunkEncoder&&) noexcept;
  ~LayeredChunkEncoder();

  // Compresses whole records as one chunk and appends its bytes to `out`.
  void compress(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& out);

 private:
  struct Impl;
  explicit LayeredChunkEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class LayeredChunkDecoder {
 public:
  // `coordinates_only`: only the layers of X, Y and Z are decoded (see DecodedFields::coordinates).
  static Result<LayeredChunkDecoder> create(const LazVlr& vlr, bool coordinates_only = false);
  LayeredChunkDecoder(LayeredChunkDecoder&&) noexcept;
  LayeredChunkDecoder& operator=(LayeredChunkDecoder&&) noexcept;
  ~LayeredChunkDecoder();

  // Decodes `count` records of the chunk at bytes[0] into `out`; returns the chunk's size in bytes.
  Result<std::size_t> decompress(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                 std::span<std::uint8_t> out);

 private:
  struct Impl;
  explicit LayeredChunkDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zavo::laz::detail
