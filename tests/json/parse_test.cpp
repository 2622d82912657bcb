// JSON text from outside: the same values nlohmann's own parser builds, depth refused before anything deep
// is built, and a member's text kept exactly as written.
#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zavo::json {
namespace {

std::string nested(std::size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(ParseExternal, BuildsWhatTheLibrarysParserBuilds) {
  for (const char* text : {
           R"({"a":[1,-2,3.5,1e300,"x\u00e9\ud83d\ude00",true,false,null],"b":{},"c":[]})",
           R"({"k":1,"k":2,"j":{"k":[{"z":[[]]}]}})",  // a repeated key keeps its last value
           R"( "text" )", "18446744073709551615", "-9223372036854775808", "1e300", "[]",
       }) {
    SCOPED_TRACE(text);
    auto parsed = parse_external(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, Value::parse(text));
    EXPECT_EQ(parsed->dump(), Value::parse(text).dump());
  }
  for (const char* bad : {"", "{", "[1,]", "{} x", "\xff", "\"\xff\"", "{\"a\" 1}", "1e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_external(bad));
  }
  // Where the library would round an integer beyond 64 bits to a float, the digits are kept.
  for (const char* big : {"99999999999999999999", "18446744073709551616", "-9223372036854775809"}) {
    SCOPED_TRACE(big);
    auto parsed = parse_external(big);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(big_integer_text(*parsed), big);
  }
}

std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  return text + "1" + std::string(depth, '}');
}

TEST(ParseExternal, RefusesNestingDeeperThanTheLimit) {
  EXPECT_TRUE(parse_external(nested(kMaxDepth)));
  EXPECT_TRUE(parse_external(nested_objects(kMaxDepth)));
  for (const std::string& deep : {nested(kMaxDepth + 1), nested_objects(kMaxDepth + 1), "{\"a\":" + nested(kMaxDepth) + "}",
                                   std::string(300'000, '['), nested(300'000)}) {
    auto parsed = parse_external(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), "nesting deeper than 128 levels");
  }
}

TEST(ParseExternal, KeepsTheTextOfATopLevelMember) {
  struct Case {
    const char* text;
    const char* kept;  // nullptr: no such member
  };
  const Case cases[] = {
      {R"({"id":99999999999999999999999999999999999999,"cmd":"x"})", "99999999999999999999999999999999999999"},
      {R"({"id" : 1.50 ,"cmd":"x"})", "1.50"},
      {R"({"id":-0})", "-0"},
      {"{\"id\":12\n}", "12"},
      {R"({"id":1E+2,"x":[1]})", "1E+2"},
      {R"({"id":"a\u0041\n"})", R"("a\u0041\n")"},
      {R"({"id":{"a":[1, 2]},"b":1})", R"({"a":[1, 2]})"},
      {R"({"id":[],"b":1})", "[]"},
      {R"({"id":true})", "true"},
      {R"({"id":null})", "null"},
      {R"({"a":{"id":5},"id":7})", "7"},  // only the top level counts
      {R"({"id":1,"id":"two"})", R"("two")"},  // the last of repeated keys, as the value
      {R"({"\u0069d":3})", "3"},               // the key as read, not as written
      {R"({"a":{"id":5}})", nullptr},
      {R"([{"id":1}])", nullptr},
      {"7", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_external_keeping(c.text, "id");
    ASSERT_TRUE(parsed) << parsed.error();
    const bool big = parsed->value.is_object() && parsed->value.contains("id") && is_big_integer(parsed->value["id"]);
    if (!big) {
      EXPECT_EQ(parsed->value, Value::parse(c.text));
    }
    if (c.kept == nullptr) {
      EXPECT_FALSE(parsed->member_text);
    } else {
      ASSERT_TRUE(parsed->member_text);
      EXPECT_EQ(*parsed->member_text, c.kept);
    }
  }
}

}  // namespace
}  // namespace zavo::json
