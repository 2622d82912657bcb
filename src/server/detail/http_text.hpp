#pragma once
// Text rules of the request reader: UTF-8 validity, Unicode white space, numbers and byte ranges.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zavo::server::detail {

bool is_valid_utf8(std::string_view text);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t code_point);

// These take valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);
// At most `limit` tokens separated by runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text, std::size_t limit);

// An unsigned 64-bit decimal: an optional "+" then one or more ASCII digits, nothing else, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text);

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
  std::uint64_t length() const { return last - first + 1; }
  bool operator==(const ByteRange&) const = default;
};

// Resolves the text after "bytes=" against a file of `size` bytes; nullopt when not satisfiable.
// Only one range is served: a list is not split, so its tail makes the last position unreadable and the
// range runs to the end of the file.
std::optional<ByteRange> resolve_range(std::string_view spec_after_unit, std::uint64_t size);

}  // namespace zavo::server::detail
