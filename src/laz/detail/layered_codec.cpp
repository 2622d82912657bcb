// Layered chunks. A chunk is laid out as
//   the first record raw | u32 point count | u32 byte count of every layer of every item, in item
//   order | the bytes of every layer, in the same order
// POINT14 has 9 layers, RGB14 1, RGBNIR14 2 (colour, near infrared), BYTE14 one per byte. A layer whose
// values never change in the chunk is left out (byte count 0) and its values repeat the first record's.
#include "laz/detail/layered_codec.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "laz/detail/layered_extras.hpp"
#include "laz/detail/layered_fields.hpp"
#include "laz/detail/layered_point14.hpp"

namespace zavo::laz::detail {
namespace {

// Which items a chunk holds, where they sit in the record, and which version of their coding they use.
struct Layout {
  // make_layout adds the colour and BYTE14 item sizes to this, so it ends as the whole record's
  // size; compress and decompress step through records by it.
  std::size_t record_size = kPoint14Size;
  bool point_v4 = false;
  bool has_color = false;
  bool nir = false;
  bool color_v4 = false;
  // The number of BYTE14 bytes per record; each byte gets its own layer.
  std::size_t extra_bytes = 0;
  bool bytes_v4 = false;
  // Where the BYTE14 bytes start: after POINT14 and after the colour item, if there is one.
  std::size_t bytes_offset = kPoint14Size;
};

LazError layout_error(std::string message) {
  return LazError{std::move(message)};
}

// Versions 2 (early writers) and 3 share one coding; 4 fixes how the context reaches the items after
// POINT14. Writing is offered in 3 and 4 only.
Result<bool> item_is_v4(const LazItem& item, bool writing) {
  // Version 2 is accepted only when reading, and is then coded like 3; any other version, and
  // version 2 when writing, is an error.
  if (item.version == 4) return true;
  if (item.version == 3 || (item.version == 2 && !writing)) return false;
  return std::unexpected(layout_error(fmt::format(
      "LAZ item type {} version {} is not supported in layered chunks", item.type, item.version)));
}

// Accepts only POINT14, then optionally one RGB14 or RGBNIR14 item, then optionally one BYTE14
// item, in that order; any item after them fails, and wave packets get their own message.
Result<Layout> make_layout(const LazVlr& vlr, bool writing) {
  if (vlr.compressor != 3) {
    return std::unexpected(
        layout_error(fmt::format("LAZ compressor {} is not the layered compressor", vlr.compressor)));
  }
  if (vlr.coder != 0)
    return std::unexpected(layout_error(fmt::format("LAZ coder {} is not supported", vlr.coder)));
  const auto& items = vlr.items;
  // The colour and byte offsets are computed from kPoint14Size, so the first item must be a
  // POINT14 of exactly that size.
  if (items.empty() || items[0].type != static_cast<std::uint16_t>(ItemType::Point14) ||
      items[0].size != kPoint14Size) {
    return std::unexpected(layout_error("layered LAZ chunks must start with a 30-byte POINT14 item"));
  }
  Layout layout;
  auto v4 = item_is_v4(items[0], writing);
  if (!v4) return std::unexpected(v4.error());
  layout.point_v4 = *v4;

  std::size_t i = 1;
  if (i < items.size() && (items[i].type == static_cast<std::uint16_t>(ItemType::Rgb14) ||
                           items[i].type == static_cast<std::uint16_t>(ItemType::RgbNir14))) {
    layout.has_color = true;
    layout.nir = items[i].type == static_cast<std::uint16_t>(ItemType::RgbNir14);
    const std::size_t size = layout.nir ? kRgbNir14Size : kRgb14Size;
    // Each colour type has one fixed size, and the colour coders read fixed offsets inside it.
    if (items[i].size != size) {
      return std::unexpected(layout_error(
          fmt::format("LAZ item type {} has size {}, expected {}", items[i].type, items[i].size, size)));
    }
    v4 = item_is_v4(items[i], writing);
    if (!v4) return std::unexpected(v4.error());
    layout.color_v4 = *v4;
    layout.record_size += size;
    ++i;
  }
  layout.bytes_offset = layout.record_size;
  if (i < items.size() && items[i].type == static_cast<std::uint16_t>(ItemType::Byte14)) {
    // An empty BYTE14 item is refused; otherwise its size becomes both the extra byte count and
    // the number of byte layers.
    if (items[i].size == 0) return std::unexpected(layout_error("LAZ BYTE14 item of size 0"));
    v4 = item_is_v4(items[i], writing);
    if (!v4) return std::unexpected(v4.error());
    layout.bytes_v4 = *v4;
    layout.extra_bytes = items[i].size;
    layout.record_size += items[i].size;
    ++i;
  }
  if (i < items.size()) {
    const std::uint16_t type = items[i].type;
    if (type == static_cast<std::uint16_t>(ItemType::Wavepacket13) ||
        type == static_cast<std::uint16_t>(ItemType::Wavepacket14)) {
      return std::unexpected(
          layout_error("LAZ wave packet items (point formats 4, 5, 9 and 10) are not supported"));
    }
    return std::unexpected(layout_error(
        fmt::format("LAZ item type {} cannot follow at position {} in a layered chunk", type, i)));
  }
  return layout;
}

std::size_t layer_count(const Layout& l) {
  // For example, RGB14 plus 3 extra bytes gives kPoint14Layers + 1 + 3 layers; this count fixes
  // the length of the size table in every chunk header.
  return kPoint14Layers + (l.has_color ? (l.nir ? 2 : 1) : 0) + l.extra_bytes;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------

struct LayeredChunkEncoder::Impl {
  // The colour and byte encoders exist only when their item is in the layout, so compress tests
  // the optionals rather than the layout flags.
  explicit Impl(const Layout& l)
      : layout(l),
        point(l.point_v4),
        color(l.has_color ? std::optional<ColorEncoder>(std::in_place, l.nir, l.color_v4) : std::nullopt),
        bytes(l.extra_bytes ? std::optional<ByteEncoder>(std::in_place, l.extra_bytes, l.bytes_v4)
                            : std::nullopt) {}

  Layout layout;
  Point14Encoder point;
  std::optional<ColorEncoder> color;
  std::optional<ByteEncoder> bytes;
  // Spans into the encoders' own buffers, used only within one compress call.
  std::vector<std::span<const std::uint8_t>> layers;  // reused from chunk to chunk
  std::vector<std::uint8_t> contexts;                 // of every record of the chunk, for the byte layers
};

Result<LayeredChunkEncoder> LayeredChunkEncoder::create(const LazVlr& vlr) {
  auto layout = make_layout(vlr, true);
  if (!layout) return std::unexpected(layout.error());
  // Version checks run with writing set to true here, so version 2 items are refused.
  return LayeredChunkEncoder(std::make_unique<Impl>(*layout));
}
LayeredChunkEncoder::LayeredChunkEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayeredChunkEncoder::LayeredChunkEncoder(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder& LayeredChunkEncoder::operator=(LayeredChunkEncoder&&) noexcept = default;
LayeredChunkEncoder::~LayeredChunkEncoder() = default;

void LayeredChunkEncoder::compress(std::span<const std::uint8_t> records, std::vector<std::uint8_t>& out) {
  Impl& s = *impl_;
  const std::size_t size = s.layout.record_size;
  // A trailing partial record is ignored, and nothing is appended when the records do not hold one
  // whole record.
  const std::size_t count = records.size() / size;
  if (count == 0) return;
  const std::uint8_t* r = records.data();
  const std::size_t color_offset = kPoint14Size;
  const std::size_t bytes_offset = s.layout.bytes_offset;

  auto& contexts = s.contexts;
  contexts.resize(count);
  // The first record is not coded; it is stored raw below. begin still seeds the point and colour
  // coders from it and returns its context.
  std::uint32_t context = s.point.begin(r);
  contexts[0] = static_cast<std::uint8_t>(context);
  if (s.color) s.color->begin(r + color_offset, context);
  // Colour is coded right after each record's point fields because it needs that record's context.
  for (std::size_t i = 1; i < count; ++i) {
    const std::uint8_t* rec = r + i * size;
    context = s.point.encode(rec);
    contexts[i] = static_cast<std::uint8_t>(context);
    if (s.color) s.color->encode(rec + color_offset, context);
  }
  // finish flushes the encoders; their layers are complete only after this.
  s.point.finish();
  if (s.color) s.color->finish();
  // Bytes are coded after the loop, column by column over every record, so they take the contexts
  // saved above.
  if (s.bytes) s.bytes->encode(r + bytes_offset, size, contexts);

  // Gather the layers in chunk order.
  auto& layers = s.layers;
  layers.clear();
  // This layer order must match the one the decoder uses: point, then colour, then bytes.
  for (std::size_t i = 0; i < kPoint14Layers; ++i) layers.push_back(s.point.layer(i));
  if (s.color) {
    for (std::size_t i = 0; i < s.color->layer_count(); ++i) layers.push_back(s.color->layer(i));
  }
  if (s.bytes) {
    for (std::size_t i = 0; i < s.bytes->layer_count(); ++i) layers.push_back(s.bytes->layer(i));
  }

  // The chunk is the raw first record, the point count, one u32 size per layer, then the layer
  // bytes. With 10 layers holding 1,000 bytes this is size + 4 + 40 + 1,000.
  std::size_t total = size + 4 + 4 * layers.size();
  for (const auto& l : layers) total += l.size();
  const std::size_t at = out.size();
  // Bytes already in out are kept; the chunk is appended after them with a single resize.
  out.resize(at + total);
  std::uint8_t* p = out.data() + at;
  std::copy(r, r + size, p);
  p += size;
  store_u32(p, static_cast<std::uint32_t>(count));
  p += 4;
  for (const auto& l : layers) {
    store_u32(p, static_cast<std::uint32_t>(l.size()));
    p += 4;
  }
  for (const auto& l : layers) {
    std::copy(l.begin(), l.end(), p);
    p += l.size();
  }
}

// ---------------------------------------------------------------------------------------------------

struct LayeredChunkDecoder::Impl {
  Impl(const Layout& l, bool coordinates)
      : layout(l),
        coordinates_only(coordinates),
        point(l.point_v4, coordinates),
        color(l.has_color ? std::optional<ColorDecoder>(std::in_place, l.nir, l.color_v4) : std::nullopt),
        bytes(l.extra_bytes ? std::optional<ByteDecoder>(std::in_place, l.extra_bytes, l.bytes_v4)
                            : std::nullopt) {
    // The length of the header's size table follows from the layout, so it is fixed once here.
    layers.resize(layer_count(l));
  }

  Layout layout;
  bool coordinates_only;
  Point14Decoder point;
  std::optional<ColorDecoder> color;
  std::optional<ByteDecoder> bytes;
  std::vector<std::span<const std::uint8_t>> layers;
  std::vector<std::uint8_t> contexts;  // of every record of the chunk, for the byte layers
};

// Reading also accepts version 2 items.
Result<LayeredChunkDecoder> LayeredChunkDecoder::create(const LazVlr& vlr, bool coordinates_only) {
  auto layout = make_layout(vlr, false);
  if (!layout) return std::unexpected(layout.error());
  return LayeredChunkDecoder(std::make_unique<Impl>(*layout, coordinates_only));
}
LayeredChunkDecoder::LayeredChunkDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LayeredChunkDecoder::LayeredChunkDecoder(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder& LayeredChunkDecoder::operator=(LayeredChunkDecoder&&) noexcept = default;
LayeredChunkDecoder::~LayeredChunkDecoder() = default;

Result<std::size_t> LayeredChunkDecoder::decompress(std::span<const std::uint8_t> bytes, std::uint64_t count,
                                                    std::span<std::uint8_t> out) {
  Impl& s = *impl_;
  const std::size_t size = s.layout.record_size;
  // A count of 0 reads no bytes and reports a chunk size of 0.
  if (count == 0) return 0;
  // The check divides rather than multiplies, so count * size cannot overflow.
  if (count > out.size() / size) {
    return std::unexpected(LazError{
        fmt::format("output of {} bytes cannot hold {} records of {} bytes", out.size(), count, size)});
  }
  // The header is the raw first record, the u32 point count and one u32 size per layer. The stored
  // count is never read; the caller's count is used instead.
  const std::size_t header = size + 4 + 4 * s.layers.size();
  if (bytes.size() < header) {
    return std::unexpected(LazError{
        fmt::format("truncated layered LAZ chunk: {} bytes, its header needs {}", bytes.size(), header)});
  }
  // Summed in 64 bits, so adding the u32 sizes cannot wrap before the total is compared with
  // bytes.size().
  std::uint64_t total = header;
  const std::uint8_t* sizes = bytes.data() + size + 4;
  for (std::size_t i = 0; i < s.layers.size(); ++i) total += load_u32(sizes + 4 * i);
  if (total > bytes.size()) {
    return std::unexpected(LazError{fmt::format(
        "truncated layered LAZ chunk: its layers need {} bytes, {} are there", total, bytes.size())});
  }
  std::size_t at = header;
  for (std::size_t i = 0; i < s.layers.size(); ++i) {
    const std::size_t n = load_u32(sizes + 4 * i);
    // Layers are views into bytes; nothing is copied.
    s.layers[i] = bytes.subspan(at, n);
    at += n;
  }
  // Every record after the first is decoded from layer 0, so that layer cannot be left out when
  // there is more than one record. A one-record chunk needs only its raw first record.
  if (count > 1 && s.layers[0].empty()) {
    return std::unexpected(LazError{"corrupt layered LAZ chunk: the coordinate layer is empty"});
  }

  const std::uint8_t* first = bytes.data();
  std::uint8_t* o = out.data();
  // The first record is copied whole, so record 0 holds all its fields even when their layers are
  // skipped or left out.
  std::copy(first, first + size, o);
  const std::span<const std::span<const std::uint8_t>> all(s.layers);
  auto& contexts = s.contexts;
  contexts.resize(static_cast<std::size_t>(count));
  // begin sees only the first kPoint14Layers layers and returns record 0's context; next then
  // indexes the first colour or byte layer.
  std::uint32_t context = s.point.begin(first, all.subspan(0, kPoint14Layers));
  contexts[0] = static_cast<std::uint8_t>(context);
  std::size_t next = kPoint14Layers;
  // With coordinates_only set, colour and byte layers are not decoded, so no colour or extra bytes
  // are written for records after the first. next matters only for the bytes, and that mode skips
  // them too.
  if (s.color && !s.coordinates_only) {
    s.color->begin(first + kPoint14Size, context, all.subspan(next, s.color->layer_count()));
    next += s.color->layer_count();
  }

  const std::size_t color_offset = kPoint14Size;
  // Asks only the coders that actually run in the current mode.
  auto failed = [&s] { return s.point.failed() || (s.color && !s.coordinates_only && s.color->failed()); };
  bool damaged = false;
  // i & 0xFFF is 0 at 4096, 8192 and so on, so failure is checked once per 4096 records.
  for (std::uint64_t i = 1; i < count; ++i) {
    // A damaged chunk need not be decoded to its end to be known as damaged.
    if ((i & 0xFFF) == 0 && failed()) {
      damaged = true;
      break;
    }
    std::uint8_t* rec = o + i * size;
    context = s.point.decode(rec);
    contexts[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(context);
    if (s.color && !s.coordinates_only) s.color->decode(rec + color_offset, context);
  }
  // Catches damage found after the last periodic check, which covers every chunk of fewer than
  // 4096 records.
  damaged = damaged || failed();
  // Bytes are decoded only when every record's context was decoded, since a break leaves the later
  // contexts unset.
  if (s.bytes && !s.coordinates_only && !damaged) {
    s.bytes->decode(o + s.layout.bytes_offset, size, contexts, all.subspan(next, s.bytes->layer_count()));
    damaged = s.bytes->failed();
  }
  if (damaged) {
    return std::unexpected(LazError{"corrupt layered LAZ chunk: a layer ends before its points do"});
  }
  // The header plus every layer's bytes, which tells the caller where the next chunk starts.
  return static_cast<std::size_t>(total);
}

}  // namespace zavo::laz::detail
