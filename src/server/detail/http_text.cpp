#include "server/detail/http_text.hpp"

#include <algorithm>
#include <limits>

namespace zavo::server::detail {

namespace {

unsigned char byte_at(std::string_view text, std::size_t i) {
  return static_cast<unsigned char>(text[i]);
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Length of the valid sequence starting at text[i], or 0.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const unsigned char lead = byte_at(text, i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  const unsigned char second = byte_at(text, i + 1);
  if (second < low || second > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(byte_at(text, i + k))) return 0;
  }
  return length;
}

// Decodes the code point at text[i] of valid UTF-8 and moves i past it.
char32_t decode_at(std::string_view text, std::size_t& i) {
  const unsigned char lead = byte_at(text, i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t code_point = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) code_point = (code_point << 6) | (byte_at(text, i + k) & 0x3F);
  i += length;
  return code_point;
}

// Start of the code point that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && is_continuation(byte_at(text, start))) --start;
  return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    std::size_t probe = start;
    if (!is_white_space(decode_at(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size() && tokens.size() < limit) {
    std::size_t next = i;
    if (is_white_space(decode_at(text, next))) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      next = i;
      if (is_white_space(decode_at(text, next))) break;
      i = next;
    }
    tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ByteRange> resolve_range(std::string_view range_after_unit, std::uint64_t size) {
  const std::string_view range_text = trim_white_space(range_after_unit);
  const std::size_t dash = range_text.find('-');
  const std::string_view first_text = range_text.substr(0, dash);
  std::optional<std::string_view> last_text;
  if (dash != std::string_view::npos) last_text = range_text.substr(dash + 1);

  if (first_text.empty() && last_text) {
    if (auto suffix = parse_u64(*last_text)) {
      if (*suffix == 0 || size == 0) return std::nullopt;
      return ByteRange{size - std::min(*suffix, size), size - 1};
    }
  }
  const std::uint64_t first = parse_u64(first_text).value_or(0);
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (last_text) {
    if (auto given = parse_u64(*last_text); given && *given < last) last = *given;
  }
  if (first >= size || last < first) return std::nullopt;
  return ByteRange{first, last};
}

}  // namespace zavo::server::detail
