/*
 * Turns VLRs and EVLRs into their on-disk bytes and writes them through a FileWriter. Both layouts
 * start with a zero reserved field, a 16-byte user id and a record id. The length field is 16 bits
 * wide in a VLR and 64 in an EVLR, which moves where the description and data start. Text too long
 * for its field is rejected before any byte is built.
 */
#include "las/vlr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace zavo::las {

namespace {

constexpr std::size_t kUserIdSize = 16;
constexpr std::size_t kDescriptionSize = 32;

// Because of this check, put_text's clipping to the field width never actually cuts text.
Result<void> check_text_fields(const Vlr& vlr) {
  if (vlr.user_id.size() > kUserIdSize) {
    return fail(fmt::format("the vlr user id is longer than {} bytes: {}", kUserIdSize, vlr.user_id));
  }
  if (vlr.description.size() > kDescriptionSize) {
    return fail(
        fmt::format("the vlr description is longer than {} bytes: {}", kDescriptionSize, vlr.description));
  }
  return {};
}

// Reserved field, user id, record id; the length field and description follow, in a width that
// differs between VLRs and EVLRs.
void put_text(std::uint8_t* dst, const std::string& text, std::size_t width) {
  // Zeroing first gives the NUL padding that readers stop at; a text exactly as wide as the field
  // ends with no NUL.
  std::memset(dst, 0, width);
  std::memcpy(dst, text.data(), std::min(text.size(), width));
}

}  // namespace

bool Vlr::user_id_is(std::string_view lower_id) const {
  // Only the stored id is lower-cased, so lower_id must already be lower case. Ids of unequal
  // length never match, so a prefix does not match either.
  return std::ranges::equal(user_id, lower_id, [](char a, char b) {
    char la = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
    return la == b;
  });
}

Result<std::vector<std::uint8_t>> vlr_bytes(const Vlr& vlr) {
  if (vlr.data.size() > std::numeric_limits<std::uint16_t>::max()) {
    return fail(fmt::format("the vlr is too long: {}", vlr.data.size()));
  }
  if (auto checked = check_text_fields(vlr); !checked) return std::unexpected(checked.error());
  std::vector<std::uint8_t> bytes(kVlrHeaderSize + vlr.data.size());
  std::uint8_t* p = bytes.data();
  io::store_le<std::uint16_t>(p, 0);
  put_text(p + 2, vlr.user_id, kUserIdSize);
  io::store_le<std::uint16_t>(p + 18, vlr.record_id);
  // The cast cannot truncate, since sizes above 65,535 were rejected at the top.
  io::store_le<std::uint16_t>(p + 20, static_cast<std::uint16_t>(vlr.data.size()));
  put_text(p + 22, vlr.description, kDescriptionSize);
  std::ranges::copy(vlr.data, p + kVlrHeaderSize);
  return bytes;
}

std::vector<std::uint8_t> evlr_bytes(const Vlr& vlr) {
  std::vector<std::uint8_t> bytes(kEvlrHeaderSize + vlr.data.size());
  std::uint8_t* p = bytes.data();
  io::store_le<std::uint16_t>(p, 0);
  put_text(p + 2, vlr.user_id, kUserIdSize);
  io::store_le<std::uint16_t>(p + 18, vlr.record_id);
  io::store_le<std::uint64_t>(p + 20, vlr.data.size());
  put_text(p + 28, vlr.description, kDescriptionSize);
  std::ranges::copy(vlr.data, p + kEvlrHeaderSize);
  return bytes;
}

Result<void> write_vlr(io::FileWriter& out, const Vlr& vlr) {
  auto bytes = vlr_bytes(vlr);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto w = out.write(*bytes); !w) return fail(w.error().message);
  return {};
}

Result<void> write_evlr(io::FileWriter& out, const Vlr& vlr) {
  // evlr_bytes does no length check of its own, so the check runs here first.
  if (auto checked = check_text_fields(vlr); !checked) return checked;
  if (auto w = out.write(evlr_bytes(vlr)); !w) return fail(w.error().message);
  return {};
}

}  // namespace zavo::las
