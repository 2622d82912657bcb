/*
 * Checks, repairs, decodes and trims UTF-8. well_formed_prefix judges a sequence by its lead byte
 * and narrowed bounds on the second byte. utf8_sequence_length accepts a sequence only when every
 * byte it needs agrees. Validation and repair step through the text with that length. Repair
 * copies valid sequences and passes each ill-formed stretch to a callback, which writes either a
 * replacement or hex escapes. Decoding and trimming do no checks and rely on text already valid.
 */
#include "base/utf8.hpp"

#include <algorithm>

namespace zavo::base {
namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  // Steps back over continuation bytes until it reaches a lead byte or the text's start.
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(byte_at(text, start))) --start;
  return start;
}

// How many bytes from text[i] on agree with some well-formed sequence (its lead and the continuation bytes
// that may follow it), and how long that sequence would be (0 for a byte that cannot start one).
struct Prefix {
  std::size_t agreeing = 0;
  std::size_t length = 0;
};

Prefix well_formed_prefix(std::string_view text, std::size_t i) {
  const unsigned char lead = byte_at(text, i);
  if (lead < 0x80) return {1, 1};
  std::size_t length = 0;
  // Only the second byte gets narrowed bounds; the third and fourth bytes only need the
  // continuation form.
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // With low at 0xA0, E0 80 80 stops after one byte, while E0 A0 80 (U+0800, the smallest
    // three-byte value) passes.
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // This covers bare continuation bytes, C0 and C1 (which could only make overlong two-byte
    // forms), and F5 to FF.
    return {0, 0};
  }
  std::size_t k = 1;
  // Stopping at the text's end leaves agreeing below length for a cut sequence. For example, E2 82
  // at the end gives {2, 3}.
  for (; k < length && i + k < text.size(); ++k) {
    const unsigned char next = byte_at(text, i + k);
    if (k == 1 ? (next < low || next > high) : !is_continuation(next)) break;
  }
  return {k, length};
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const Prefix prefix = well_formed_prefix(text, i);
  // Both a refused lead ({0, 0}) and a byte that disagrees fail the equality: 0 means invalid.
  return prefix.agreeing == prefix.length ? prefix.length : 0;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

namespace {

// Copies valid sequences and hands each maximal ill-formed subsequence (Unicode's "maximal subpart") to
// `on_invalid`.
template <class OnInvalid>
std::string repair(std::string_view text, OnInvalid on_invalid) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = utf8_sequence_length(text, i); length != 0) {
      out.append(text.substr(i, length));
      i += length;
      continue;
    }
    // The maximum with 1 keeps the loop moving past a byte that starts nothing. For example, F0
    // 80: 80 is below F0's low bound 0x90, so F0 alone is one subpart; then 80, with agreeing 0,
    // becomes a second one.
    const std::size_t part = std::max<std::size_t>(well_formed_prefix(text, i).agreeing, 1);
    on_invalid(out, text.substr(i, part));
    i += part;
  }
  return out;
}

}  // namespace

std::string to_utf8_lossy(std::string_view text) {
  return repair(text, [](std::string& out, std::string_view) { out += "\xEF\xBF\xBD"; });
}

std::string escape_invalid_utf8(std::string_view text) {
  return repair(text, [](std::string& out, std::string_view bad) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : bad) {
      const auto byte = static_cast<unsigned char>(c);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  });
}

char32_t decode_utf8_at(std::string_view text, std::size_t& i) {
  const unsigned char lead = byte_at(text, i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3, 4. For example,
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (byte_at(text, i + k) & 0x3F);
  i += length;
  return code_point;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // The decode works on a copy, so begin moves only past a code point that turned out to be
    // white space.
    if (!is_unicode_white_space(decode_utf8_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The end side walks backwards one code point at a time and stops at begin, so an all-space
    // text yields an empty view.
    const std::size_t start = previous_start(text, end);
    std::size_t probe = start;
    if (!is_unicode_white_space(decode_utf8_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zavo::base
