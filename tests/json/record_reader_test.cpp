// The JSON record reader: field order, required fields, the rejection texts.
#include "json/record_reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zavo::json {
namespace {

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

}  // namespace
}  // namespace zavo::json
