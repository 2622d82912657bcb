#pragma once
// Reading typed records out of JSON values with the rejection texts the pages rely on:
//   "invalid type: {found}, expected {wanted}", "invalid value: {found}, expected {wanted}",
//   "missing field `{}`", "invalid length {}, expected {}".
// A record is read from an object by key (keys visited in ascending byte order, unknown keys skipped, the
// first failing value ends the reading, then the first absent required field in field order is reported)
// or from an array by position in field order.
//
// Values come from `parse_external` (json/parse.hpp), which keeps an integer that 64 bits cannot hold as the
// integer it was written as (see is_big_integer): such a value is described as "integer `{digits}`", is out of range for every integer
// reader and reads as the nearest float where any number is accepted.
#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::json {

using Value = nlohmann::json;

template <class T>
using Read = std::expected<T, std::string>;

// An integer written beyond the 64-bit range (above 2^64 - 1 or below -2^63), held as its text: nlohmann
// would turn it into the nearest float, which could then only be described as a float, and with other digits
// than the page sent. `digits` is an optional minus sign and the digits.
Value big_integer(std::string_view digits);

// Whether `value` is such an integer, and its text.
bool is_big_integer(const Value& value);
// Every such integer inside `value` replaced by its nearest float, as the library's own parser gives it: for a
// value passed on as JSON text (the library would write the integer's bytes out as an object).
void big_integers_to_floats(Value& value);
std::string_view big_integer_text(const Value& value);

// How a value is named when it is not what was wanted: "null", "boolean `true`", "integer `-3`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Value& value);

std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);

// An unsigned integer of type T (named e.g. "u16"): a float is a type error, an integer out of range an
// invalid value.
template <std::unsigned_integral T>
Read<T> read_unsigned(const Value& value, std::string_view type_name) {
  if (is_big_integer(value)) return std::unexpected(invalid_value(value, type_name));
  if (!value.is_number_integer()) return std::unexpected(invalid_type(value, type_name));
  // Parsed text holds non-negative integers as unsigned; a value built in code may hold them signed.
  if (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)
    return std::unexpected(invalid_value(value, type_name));
  const auto n = value.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::unexpected(invalid_value(value, type_name));
  return static_cast<T>(n);
}

inline Read<std::uint16_t> read_u16(const Value& value) {
  return read_unsigned<std::uint16_t>(value, "u16");
}
inline Read<std::uint8_t> read_u8(const Value& value) {
  return read_unsigned<std::uint8_t>(value, "u8");
}
// Any number; an integer (big ones included) as the nearest float.
Read<double> read_f64(const Value& value);
Read<std::string> read_string(const Value& value);

// null gives nothing; anything else is read by `read`.
template <class T, class F>
Read<std::optional<T>> read_optional(const Value& value, F&& read) {
  if (value.is_null()) return std::optional<T>{};
  auto result = read(value);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<T>(std::move(*result));
}

// One field of a record R: its key, whether it may be absent, and how its value is stored into R.
template <class R>
struct Field {
  std::string_view name;
  bool optional = false;
  std::function<std::expected<void, std::string>(const Value&, R&)> read;
};

// A field stored into `member` by `read` (a function from a Value to a Read<T>).
template <class R, class T, class F>
Field<R> member_field(std::string_view name, T R::*member, F read, bool optional = false) {
  return {name, optional, [member, read](const Value& value, R& record) -> std::expected<void, std::string> {
    auto got = read(value);
    if (!got) return std::unexpected(std::move(got.error()));
    record.*member = std::move(*got);
    return {};
  }};
}

// An array of any length, each element read by `read`; anything else is a type error naming "a sequence".
// Room is reserved for at most 43,690 elements up front, whatever the length: longer arrays grow as read.
template <class T, class F>
Read<std::vector<T>> read_sequence(const Value& value, F&& read) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(std::min<std::size_t>(value.size(), 43'690));
  for (const Value& element : value) {
    auto got = read(element);
    if (!got) return std::unexpected(std::move(got.error()));
    out.push_back(std::move(*got));
  }
  return out;
}

// An array of exactly N elements, each read by `read`: a shorter one is "invalid length {}, expected an array
// of length N" once its elements were read, a longer one "... expected fewer elements in array" once the first
// N were read.
template <class T, std::size_t N, class F>
Read<std::array<T, N>> read_array(const Value& value, F&& read) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (!value.is_array()) return std::unexpected(invalid_type(value, expected));
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= value.size()) return std::unexpected(invalid_length(i, expected));
    auto got = read(value[i]);
    if (!got) return std::unexpected(std::move(got.error()));
    out[i] = std::move(*got);
  }
  if (value.size() > N) return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
  return out;
}

// The expected-text of an array of the wrong length: "struct Name with N elements".
std::string record_length_text(std::string_view record_name, std::size_t fields);

template <class R>
Read<R> read_record(const Value& value, std::string_view record_name, std::span<const Field<R>> fields) {
  R record{};
  if (value.is_object()) {
    std::vector<bool> seen(fields.size(), false);
    // nlohmann keeps object members sorted by key bytes: this is ascending byte order.
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        if (auto ok = fields[i].read(member, record); !ok) return std::unexpected(std::move(ok.error()));
        seen[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!seen[i] && !fields[i].optional) return std::unexpected(missing_field(fields[i].name));
    }
    return record;
  }
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i >= value.size()) {
        return std::unexpected(invalid_length(i, record_length_text(record_name, fields.size())));
      }
      if (auto ok = fields[i].read(value[i], record); !ok) return std::unexpected(std::move(ok.error()));
    }
    if (value.size() > fields.size()) {
      return std::unexpected(invalid_length(value.size(), "fewer elements in array"));
    }
    return record;
  }
  return std::unexpected(invalid_type(value, "struct " + std::string(record_name)));
}

}  // namespace zavo::json
