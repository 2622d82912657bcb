// The JSON record reader: field order, required fields, the rejection texts.
#include "json/record_reader.hpp"

#include "json/parse.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

namespace zavo::json {
namespace {

// Outside text as the program reads it; text it refuses as a discarded value.
Value parse(std::string_view text) {
  auto parsed = parse_external(text);
  return parsed ? std::move(*parsed) : Value(Value::value_t::discarded);
}

struct Pair {
  std::string name;
  std::uint8_t code = 0;
};

TEST(RecordReading, RequiredFieldsAreReportedInFieldOrderAfterTheValues) {
  const std::array<Field<Pair>, 2> fields{{
      {"name", false,
       [](const Value& v, Pair& p) -> std::expected<void, std::string> {
         auto s = read_string(v);
         if (!s) return std::unexpected(s.error());
         p.name = *s;
         return {};
       }},
      {"code", false,
       [](const Value& v, Pair& p) -> std::expected<void, std::string> {
         auto n = read_u8(v);
         if (!n) return std::unexpected(n.error());
         p.code = *n;
         return {};
       }},
  }};
  auto read = [&](const char* text) { return read_record<Pair>(Value::parse(text), "Pair", fields); };
  EXPECT_EQ(read("{}").error(), "missing field `name`");
  EXPECT_EQ(read(R"({"name":"a"})").error(), "missing field `code`");
  EXPECT_EQ(read(R"({"code":300})").error(), "invalid value: integer `300`, expected u8");
  EXPECT_EQ(read(R"({"name":null,"code":1})").error(), "invalid type: null, expected a string");
  EXPECT_EQ(read(R"(["a"])").error(), "invalid length 1, expected struct Pair with 2 elements");
  auto ok = read(R"(["a\"b",7])");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "a\"b");
  EXPECT_EQ(ok->code, 7);
  EXPECT_EQ(describe(Value("a\"b\\\n")), R"(string "a\"b\\\n")");
  EXPECT_EQ(describe(Value(1e20)), "floating point `1e20`");
  // Integers built in code are held signed; parsed ones unsigned: both read the same.
  EXPECT_EQ(read_u16(Value(32615)).value(), 32615);
  EXPECT_EQ(read_u16(Value::parse("32615")).value(), 32615);
  EXPECT_EQ(read_u16(Value(-2)).error(), "invalid value: integer `-2`, expected u16");
}

// Integers past 64 bits are told as the integers they were written as, whatever reads them; numbers written
// with a fraction or an exponent stay floats. The float a coordinate gets is checked against strtod.
TEST(RecordReading, IntegersBeyondSixtyFourBitsKeepTheirDigits) {
  struct Case {
    const char* text;
    std::string u8, u16, as_string;
  };
  const Case cases[] = {
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u8",
       "invalid value: integer `18446744073709551616`, expected u16",
       "invalid type: integer `18446744073709551616`, expected a string"},
      {"18446744073709551617", "invalid value: integer `18446744073709551617`, expected u8",
       "invalid value: integer `18446744073709551617`, expected u16",
       "invalid type: integer `18446744073709551617`, expected a string"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u8",
       "invalid value: integer `-9223372036854775809`, expected u16",
       "invalid type: integer `-9223372036854775809`, expected a string"},
      {"-100000000000000000000000000000",
       "invalid value: integer `-100000000000000000000000000000`, expected u8",
       "invalid value: integer `-100000000000000000000000000000`, expected u16",
       "invalid type: integer `-100000000000000000000000000000`, expected a string"},
      // The edges of the 64-bit range are still ordinary integers.
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u8",
       "invalid value: integer `18446744073709551615`, expected u16",
       "invalid type: integer `18446744073709551615`, expected a string"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u8",
       "invalid value: integer `-9223372036854775808`, expected u16",
       "invalid type: integer `-9223372036854775808`, expected a string"},
      {"1.8446744073709552e19", "invalid type: floating point `1.8446744073709552e19`, expected u8",
       "invalid type: floating point `1.8446744073709552e19`, expected u16",
       "invalid type: floating point `1.8446744073709552e19`, expected a string"},
      {"18446744073709551616.0", "invalid type: floating point `1.8446744073709552e19`, expected u8",
       "invalid type: floating point `1.8446744073709552e19`, expected u16",
       "invalid type: floating point `1.8446744073709552e19`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Value v = parse(c.text);
    EXPECT_EQ(read_u8(v).error(), c.u8);
    EXPECT_EQ(read_u16(v).error(), c.u16);
    EXPECT_EQ(read_string(v).error(), c.as_string);
    EXPECT_EQ(read_f64(v).value(), std::strtod(c.text, nullptr));
  }
  // Beyond the float range, as for a float literal there, the text is refused.
  EXPECT_TRUE(parse(std::string(400, '9')).is_discarded());
  EXPECT_TRUE(parse("[-" + std::string(400, '9') + "]").is_discarded());

  // Inside a tree, read through a record; a byte array built in code is no integer.
  auto tree = parse(R"({"a":[1,{"b":18446744073709551616}],"a":[2,{"b":99999999999999999999}],"c":"x"})");
  ASSERT_FALSE(tree.is_discarded());
  EXPECT_EQ(tree["a"][0], 2);  // a repeated key keeps its last value
  EXPECT_EQ(describe(tree["a"][1]["b"]), "integer `99999999999999999999`");
  EXPECT_EQ(tree["c"], "x");
  EXPECT_FALSE(is_big_integer(Value::binary({'1', '2'})));
  // Passed on as text, as the library's parser would have read it.
  big_integers_to_floats(tree);
  EXPECT_EQ(tree.dump(), Value::parse(R"({"a":[2,{"b":99999999999999999999}],"c":"x"})").dump());
  EXPECT_TRUE(parse("[1,").is_discarded());
  EXPECT_TRUE(parse("").is_discarded());
  EXPECT_EQ(parse(R"([null,true,-1,2,0.5,"s",{}])"), Value::parse(R"([null,true,-1,2,0.5,"s",{}])"));
}

}  // namespace
}  // namespace zavo::json
