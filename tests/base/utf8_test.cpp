// UTF-8 validity and Unicode white space, as every text reader of the project applies them.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace zavo::base {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  for (std::string_view good : std::initializer_list<std::string_view>{
           "", "GET / HTTP/1.1\r\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
           std::string_view("\0", 1)}) {
    EXPECT_TRUE(is_valid_utf8(good)) << good;
  }
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "\xFF", "\x80", "\xC0\xAF", "\xC3", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
           "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "a\xE2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << "bad sequence";
  }
}

TEST(Utf8, RepairsIllFormedTextLossilyOrEscaped) {
  struct Case {
    std::string_view text;
    std::string_view lossy;    // each maximal ill-formed subsequence one U+FFFD (Unicode's recommended practice)
    std::string_view escaped;  // each bad byte "\xHH"
  };
  const Case cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9.las", "caf\xEF\xBF\xBD.las", "caf\\xE9.las"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD", "\\xFF\\xFE"},
      {"a\xE2\x82", "a\xEF\xBF\xBD", "a\\xE2\\x82"},          // a sequence cut short: one part
      {"\xF0\x9F\x98x", "\xEF\xBF\xBDx", "\\xF0\\x9F\\x98x"},
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\xE0\\x80\\xAF"},  // overlong: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\\xED\\xA0\\x80"},  // a surrogate
      {std::string_view("\0\x80", 2), std::string_view("\0\xEF\xBF\xBD", 4), std::string_view("\0\\x80", 5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.text), c.lossy);
    EXPECT_EQ(escape_invalid_utf8(c.text), c.escaped);
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.text)));
  }
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_unicode_white_space("\xC2\x85 bytes=1-2 \xE2\x80\xA8\r\n"), "bytes=1-2");
  EXPECT_EQ(trim_unicode_white_space("\xC2\xA0"), "");
  EXPECT_EQ(trim_unicode_white_space("\xC3\xA9"), "\xC3\xA9");  // é ends in a byte that is no blank
}

}  // namespace
}  // namespace zavo::base
