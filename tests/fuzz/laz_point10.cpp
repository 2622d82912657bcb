// One point-wise LAZ chunk (compressors 1 and 2: POINT10, GPSTIME11, RGB12, BYTE items).
// Input: a byte choosing the item list, the number of records (u16), then the chunk.
//   bit 0     item version 1 (else 2)      bit 1  GPSTIME11       bit 2  RGB12
//   bits 3-5  BYTE item of that many bytes  bit 6  compressor 1 (else 2)
//   bit 7     the item list follows raw: a count byte (at most 6 items) and 6 bytes per item.
#include "laz_chunk.hpp"

namespace {

using zavo::laz::ItemType;
using zavo::laz::LazItem;

std::optional<zavo::laz::LazVlr> item_list(zavo::fuzz::Bytes& in) {
  const auto choice = in.byte();
  if (!choice) return std::nullopt;
  zavo::laz::LazVlr vlr;
  vlr.compressor = (*choice & 0x40) ? 1 : 2;
  if (*choice & 0x80) {
    if (!zavo::fuzz::raw_items(in, vlr)) return std::nullopt;
    return vlr;
  }
  const std::uint16_t version = (*choice & 1) ? 1 : 2;
  auto add = [&](ItemType type, std::uint16_t size) {
    vlr.items.push_back(LazItem{static_cast<std::uint16_t>(type), size, version});
  };
  add(ItemType::Point10, 20);
  if (*choice & 2) add(ItemType::GpsTime11, 8);
  if (*choice & 4) add(ItemType::Rgb12, 6);
  if (const std::uint16_t extra = (*choice >> 3) & 7; extra != 0) add(ItemType::Byte, extra);
  return vlr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavo::fuzz::Bytes in{data, size};
  if (auto vlr = item_list(in)) zavo::fuzz::decode_chunk(*vlr, in);
  return 0;
}
