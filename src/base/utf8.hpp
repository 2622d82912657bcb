#pragma once
// UTF-8 text rules shared by every reader of text from files and peers: validity, code points and the
// Unicode White_Space property.
#include <cstddef>
#include <string>
#include <string_view>

namespace zavo::base {

// Length of the valid UTF-8 sequence that starts at text[i] (1 to 4), or 0 when it is not valid: a stray
// continuation byte, an overlong form, a surrogate, a value above U+10FFFF or a sequence cut short.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

bool is_valid_utf8(std::string_view text);

// Text that may hold bytes that are not UTF-8 (a file name, an echoed input line), made valid:
// lossy: each maximal ill-formed subsequence becomes U+FFFD, as the Unicode standard recommends;
std::string to_utf8_lossy(std::string_view text);
// escaped: each byte that is not part of a valid sequence becomes the four characters "\xHH" (upper-case hex),
// for messages that echo what they were given.
std::string escape_invalid_utf8(std::string_view text);

// The code point at text[i] of valid UTF-8 text; moves i past it.
char32_t decode_utf8_at(std::string_view text, std::size_t& i);

// The Unicode White_Space property (tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t code_point);

// Valid UTF-8 text without leading and trailing white space.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace zavo::base
