#pragma once
// Text rules of the request reader: tokens, numbers and byte ranges (UTF-8 rules: base/utf8.hpp).
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zavo::server::detail {

// Takes valid UTF-8 text: at most `limit` tokens separated by runs of white space.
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
