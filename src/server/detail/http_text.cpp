/*
 * Parses the head's text pieces: white-space tokens, strict decimals and a single byte range, all
 * as views or values and never throwing.
 */
#include "server/detail/http_text.hpp"

#include <algorithm>
#include <limits>

#include "base/utf8.hpp"

namespace zavo::server::detail {

std::vector<std::string_view> split_white_space(std::string_view text, std::size_t limit) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size() && tokens.size() < limit) {
    std::size_t next = i;
    // decode_utf8_at moves next past the code point it read, so a run of white space of any width
    // is skipped whole.
    if (base::is_unicode_white_space(base::decode_utf8_at(text, next))) {
      i = next;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      next = i;
      if (base::is_unicode_white_space(base::decode_utf8_at(text, next))) break;
      i = next;
    }
    // Stops after `limit` tokens; the text after them, such as the HTTP version, is ignored.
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
    // Rejects before multiplying: value * 10 + digit fits only if value <= (max - digit) / 10; for
    // "18446744073709551616" the last step has value 1844674407370955161 against
    // 1844674407370955160 and fails.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<ByteRange> resolve_range(std::string_view range_after_unit, std::uint64_t size) {
  const std::string_view range_text = base::trim_unicode_white_space(range_after_unit);
  const std::size_t dash = range_text.find('-');
  const std::string_view first_text = range_text.substr(0, dash);
  std::optional<std::string_view> last_text;
  if (dash != std::string_view::npos) last_text = range_text.substr(dash + 1);

  if (first_text.empty() && last_text) {
    if (auto suffix = parse_u64(*last_text)) {
      // A suffix range takes the last bytes: with size 1000, "-300" gives 700..999 and "-5000"
      // gives 0..999.
      if (*suffix == 0 || size == 0) return std::nullopt;
      return ByteRange{size - std::min(*suffix, size), size - 1};
    }
  }
  // A first position that does not parse counts as 0, and a last position past the end, or not
  // parsing, is clamped to size - 1: "500-" and "500-99999" both give 500..999 for 1000 bytes.
  const std::uint64_t first = parse_u64(first_text).value_or(0);
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (last_text) {
    if (auto given = parse_u64(*last_text); given && *given < last) last = *given;
  }
  if (first >= size || last < first) return std::nullopt;
  return ByteRange{first, last};
}

}  // namespace zavo::server::detail
