#pragma once
// Reading JSON text that comes from outside the program: a page's call, a request line, a request file.
// Nesting deeper than kMaxDepth is refused where the parser meets it, before anything of it is built, so
// that nothing recursive (a copy, a dump, an argument reader) ever runs to the depth of an input.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/record_reader.hpp"

namespace zavo::json {

// Arrays and objects nested deeper than this are refused; the page's own arguments nest five deep.
inline constexpr std::size_t kMaxDepth = 128;

// The whole of `text` as one JSON value. Fails with the reason: the parser's message for malformed text,
// "nesting deeper than 128 levels" for deep text.
std::expected<Value, std::string> parse_external(std::string_view text);

// A parsed object with the text of one of its members exactly as it stands in the input.
struct ParsedWithMember {
  Value value;
  // The member's value as written (the last one when the key repeats); nothing when the value is no
  // object or has no such member.
  std::optional<std::string> member_text;
};

// As parse_external, also keeping the text of the top-level member `key`, for answers that must echo it
// unchanged (a number beyond 64 bits would come back rounded from the parsed value).
std::expected<ParsedWithMember, std::string> parse_external_keeping(std::string_view text, std::string_view key);

}  // namespace zavo::json
