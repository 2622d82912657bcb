// One layered LAZ chunk (compressor 3: POINT14 with RGB14 or RGBNIR14 and BYTE14 items).
// Input: a byte choosing the item list, the number of records (u16), then the chunk.
//   bits 0-1  item version 2, 3, 4 (3 again for the fourth value)
//   bits 2-3  no colour, RGB14, RGBNIR14 (none again for the fourth value)
//   bits 4-7  BYTE14 item of that many bytes
//   0xFF      the item list follows raw: a count byte (at most 6 items) and 6 bytes per item.
#include "laz_chunk.hpp"

namespace {

using zavo::laz::ItemType;
using zavo::laz::LazItem;

std::optional<zavo::laz::LazVlr> item_list(zavo::fuzz::Bytes& in) {
  const auto choice = in.byte();
  if (!choice) return std::nullopt;
  zavo::laz::LazVlr vlr;
  vlr.compressor = 3;
  if (*choice == 0xFF) {
    if (!zavo::fuzz::raw_items(in, vlr)) return std::nullopt;
    return vlr;
  }
  constexpr std::uint16_t kVersions[4] = {2, 3, 4, 3};
  const std::uint16_t version = kVersions[*choice & 3];
  auto add = [&](ItemType type, std::uint16_t size) {
    vlr.items.push_back(LazItem{static_cast<std::uint16_t>(type), size, version});
  };
  add(ItemType::Point14, 30);
  if (const int colour = (*choice >> 2) & 3; colour == 1) {
    add(ItemType::Rgb14, 6);
  } else if (colour == 2) {
    add(ItemType::RgbNir14, 8);
  }
  if (const std::uint16_t extra = *choice >> 4; extra != 0) add(ItemType::Byte14, extra);
  return vlr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavo::fuzz::Bytes in{data, size};
  if (auto vlr = item_list(in)) zavo::fuzz::decode_chunk(*vlr, in);
  return 0;
}
