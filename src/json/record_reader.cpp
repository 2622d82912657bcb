/*
 * Implements the big-integer mark and the texts that name rejected values. A big integer is a byte
 * array of its digit text under a fixed subtype; describe names it like any other integer,
 * read_f64 parses its digits, and big_integers_to_floats swaps every one in a tree for a float.
 * invalid_type and invalid_value wrap describe in their fixed sentences.
 */
#include "json/record_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

namespace zavo::json {
namespace {

// A parsed integer beyond 64 bits is held as a byte array of its text under this subtype. JSON text never
// yields a byte array otherwise, so the mark cannot be forged by a page.
constexpr std::uint64_t kBigIntegerSubtype = 0x6269676e756dULL;  // "bignum"

// A text as a quoted, escaped literal: "a\"b".
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest round-trip text of a float that always reads as a float: 1.0, 1.5, 1e20, NaN, inf.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", v);
  // fmt writes 1e20 as "1e+20", which becomes "1e20"; a whole value such as 3.0 prints as "3" and
  // gets ".0" so it still reads as a float.
  if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Value big_integer(std::string_view digits) {
  return Value::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kBigIntegerSubtype);
}

bool is_big_integer(const Value& value) {
  // A byte array without a subtype never counts, whatever its bytes.
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kBigIntegerSubtype;
}

std::string_view big_integer_text(const Value& value) {
  if (!is_big_integer(value)) return {};
  const auto& bytes = value.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void big_integers_to_floats(Value& value) {
  // Pointers stay valid: containers are never resized here, and a replaced big integer has no
  // children on the stack.
  std::vector<Value*> pending{&value};  // no recursion: the depth is the input's
  while (!pending.empty()) {
    Value& v = *pending.back();
    pending.pop_back();
    if (is_big_integer(v)) {
      // If the digits do not parse whole, the value becomes 0.0.
      v = read_f64(v).value_or(0.0);
    } else if (v.is_structured()) {
      for (auto& child : v) pending.push_back(&child);
    }
  }
}

std::string describe(const Value& value) {
  // Checked before the switch: a big integer's type is binary and would otherwise be named "byte
  // array".
  if (is_big_integer(value)) return fmt::format("integer `{}`", big_integer_text(value));
  switch (value.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case Value::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

std::string invalid_type(const Value& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}

std::string invalid_value(const Value& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view name) {
  return fmt::format("missing field `{}`", name);
}

std::string record_length_text(std::string_view record_name, std::size_t fields) {
  // Only a count of exactly one drops the "s"; zero gives "0 elements".
  return fmt::format("struct {} with {} element{}", record_name, fields, fields == 1 ? "" : "s");
}

Read<double> read_f64(const Value& value) {
  // Integers convert to the nearest double: 2^53 + 1 reads as 2^53.
  if (value.is_number()) return value.get<double>();
  if (is_big_integer(value)) {
    // The parser refuses numbers beyond the float range, so the digits always give a finite float.
    const std::string_view text = big_integer_text(value);
    double v = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Only a parse that uses every character counts; anything else falls through to the type
    // error, which names the integer's digits.
    if (error == std::errc() && end == text.data() + text.size()) return v;
  }
  return std::unexpected(invalid_type(value, "f64"));
}

Read<std::string> read_string(const Value& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::unexpected(invalid_type(value, "a string"));
}

}  // namespace zavo::json
