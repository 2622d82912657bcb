#pragma once
// The argument contract every command shares: each argument is a member of the call's payload object, read
// by key with the JSON reader; a failed read names the key, the command and the reason:
//   "invalid args `{key}` for command `{command}`: {reason}".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record_reader.hpp"

namespace zavo::app {

// What the page passed: a JSON value (its argument object), or raw bytes instead of an object.
using Bytes = std::vector<std::uint8_t>;
using CallPayload = std::variant<json::Value, Bytes>;

class Arguments {
 public:
  Arguments(std::string_view command, const CallPayload& payload) : command_(command), payload_(payload) {}
  // The same, for a payload that release_payload() may give up.
  Arguments(std::string_view command, CallPayload& payload)
      : command_(command), payload_(payload), releasable_(&payload) {}

  // Lets go of the payload once a long command has read its arguments, so that its job runs without the
  // JSON tree (a request of a million wire segments is a tree of hundreds of megabytes). Nothing can be read
  // afterwards.
  void release_payload() const;

  // An argument that must be present; `read` turns its value into a T or gives the reader's message.
  template <class T, class Read>
  std::expected<T, std::string> required(std::string_view key, Read&& read) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr) return std::unexpected(invalid(key, missing_key(key)));
    return convert<T>(key, **value, read);
  }

  // An argument that may be absent or null (both mean not given).
  template <class T, class Read>
  std::expected<std::optional<T>, std::string> optional(std::string_view key, Read&& read) const {
    auto value = member(key);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
    auto converted = convert<T>(key, **value, read);
    if (!converted) return std::unexpected(std::move(converted.error()));
    return std::optional<T>(std::move(*converted));
  }

 private:
  // The member named `key`, or null when the payload has none; an error for a bytes payload.
  std::expected<const json::Value*, std::string> member(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string missing_key(std::string_view key) const;

  template <class T, class Read>
  std::expected<T, std::string> convert(std::string_view key, const json::Value& value, Read& read) const {
    auto converted = read(value);
    if (!converted) return std::unexpected(invalid(key, converted.error()));
    return T(std::move(*converted));
  }

  std::string_view command_;
  const CallPayload& payload_;
  CallPayload* releasable_ = nullptr;
};

}  // namespace zavo::app
