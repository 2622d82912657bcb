// Placeholder until the layered item coders land: refuses layered chunks.
#include "laz/detail/layered_codec.hpp"

namespace zavo::laz::detail {

struct LayeredChunkEncoder::Impl {};
struct LayeredChunkDecoder::Impl {};

Result<LayeredChunkEncoder> LayeredChunkEncoder::create(const LazVlr&) {
  return std::unexpected(LazError{"layered LAZ chunks (compressor 3) are not supported yet"});
}
LayeredChunkEncoder::LayeredChunkEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayeredChunkEncoder::LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder& LayeredChunkEncoder::operator=(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder::~LayeredChunkEncoder() = default;
void LayeredChunkEncoder::compress(std::span<const std::uint8_t>, std::vector<std::uint8_t>&) {}

Result<LayeredChunkDecoder> LayeredChunkDecoder::create(const LazVlr&) {
  return std::unexpected(LazError{"layered LAZ chunks (compressor 3) are not supported yet"});
}
LayeredChunkDecoder::LayeredChunkDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayeredChunkDecoder::LayeredChunkDecoder(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder& LayeredChunkDecoder::operator=(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder::~LayeredChunkDecoder() = default;
Result<std::size_t> LayeredChunkDecoder::decompress(std::span<const std::uint8_t>, std::uint64_t,
                                                    std::span<std::uint8_t>) {
  return std::unexpected(LazError{"layered LAZ chunks (compressor 3) are not supported yet"});
}

}  // namespace zavo::laz::detail
