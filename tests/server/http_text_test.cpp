/*
 * Table-driven tests of the request text helpers. resolve_range maps the text after "bytes=" and a
 * file size to an inclusive byte range or to none. parse_u64 reads an unsigned decimal, and
 * split_white_space splits on Unicode white space up to a maximum number of tokens.
 */
#include "server/detail/http_text.hpp"

#include <gtest/gtest.h>

namespace zavo::server::detail {
namespace {

struct RangeCase {
  std::string_view range_text;  // text after "bytes="
  std::uint64_t size;
  std::optional<ByteRange> expected;
};

TEST(ResolveRange, SingleRangesSuffixesListsAndJunk) {
  // A start at or past the size yields none. A suffix whose number overflows counts as no suffix
  // and gives the whole file. On a zero-byte file every case yields none, while empty text on 1000
  // bytes gives 0..999.
  const RangeCase cases[] = {
      {"0-99", 1000, ByteRange{0, 99}},
      {"990-5000", 1000, ByteRange{990, 999}},
      {"999-", 1000, ByteRange{999, 999}},
      {"1000-", 1000, std::nullopt},
      {"10-5", 1000, std::nullopt},
      {"-100", 1000, ByteRange{900, 999}},
      {"-5000", 1000, ByteRange{0, 999}},
      {"-0", 1000, std::nullopt},
      {"0-99,200-299", 1000, ByteRange{0, 999}},  // a list is not split: one range to the end
      {"-5,10-20", 1000, ByteRange{0, 999}},
      {"x-9", 1000, ByteRange{0, 9}},
      {"10-20-30", 1000, ByteRange{10, 999}},
      {" 0-9", 1000, ByteRange{0, 9}},
      {"0 - 9", 1000, ByteRange{0, 999}},
      {"+5-+7", 1000, ByteRange{5, 7}},
      {"\xE3\x80\x80"
       "5-7\xC2\xA0",
       1000, ByteRange{5, 7}},  // Unicode blanks are trimmed too
      {"-", 1000, ByteRange{0, 999}},
      {"", 1000, ByteRange{0, 999}},
      {"-18446744073709551615", 1000, ByteRange{0, 999}},
      {"-18446744073709551616", 1000, ByteRange{0, 999}},  // overflow: no suffix, the whole file
      {"18446744073709551615-", 1000, std::nullopt},
      {"0-0", 1, ByteRange{0, 0}},
      {"0-", 0, std::nullopt},
      {"-1", 0, std::nullopt},
      {"", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_range(c.range_text, c.size), c.expected)
        << "range '" << c.range_text << "' on " << c.size << " bytes";
  }
}

// Leading zeros and a single plus sign are accepted. Anything beyond that is rejected: a minus
// sign, a second plus, a blank, a separator, a prefix, or a value above 18446744073709551615.
TEST(ParseU64, AcceptsOnlyPlainDecimals) {
  EXPECT_EQ(parse_u64("0"), 0u);
  EXPECT_EQ(parse_u64("+42"), 42u);
  EXPECT_EQ(parse_u64("007"), 7u);
  EXPECT_EQ(parse_u64("18446744073709551615"), 18446744073709551615ull);
  for (std::string_view bad : {"", "+", "-1", "1 ", " 1", "1,2", "0x10", "18446744073709551616", "++1"}) {
    EXPECT_FALSE(parse_u64(bad)) << "'" << bad << "'";
  }
}

TEST(WhiteSpace, SplitsOnUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split_white_space("GET /abc HTTP/1.1\r\n", 8), (V{"GET", "/abc", "HTTP/1.1"}));
  EXPECT_EQ(split_white_space("  GET\t\v\f/x  ", 8), (V{"GET", "/x"}));
  // U+00A0, U+2003 and U+3000 separate tokens; U+200B (zero width space) is no white space.
  EXPECT_EQ(split_white_space("GET\xC2\xA0/a\xE2\x80\x83x\xE3\x80\x80y\xE2\x80\x8Bz", 8),
            (V{"GET", "/a", "x", "y\xE2\x80\x8Bz"}));
  // The count caps the tokens returned, so only the first two of the four come back.
  EXPECT_EQ(split_white_space("a b c d", 2), (V{"a", "b"}));
  // A line of nothing but blanks and line endings gives no tokens.
  EXPECT_TRUE(split_white_space(" \r\n", 2).empty());
}

}  // namespace
}  // namespace zavo::server::detail
