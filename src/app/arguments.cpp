/*
 * Commands read their arguments through member, which looks a key up in the call's JSON object.
 * The error texts come from invalid and missing_key. release_payload empties a payload that was
 * passed in as mutable.
 */
#include "app/arguments.hpp"

#include <fmt/format.h>

#include "base/allocator.hpp"

namespace zavo::app {

std::expected<const json::Value*, std::string> Arguments::member(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    return std::unexpected(invalid(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command_, key)));
  }
  const json::Value& object = std::get<json::Value>(payload_);
  // A null result makes required report a missing key, and makes optional give an empty value.
  if (!object.is_object()) return nullptr;  // an array, a text, a number, null: no members
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void Arguments::release_payload() const {
  // Only the constructor taking a mutable payload sets releasable_; otherwise this does nothing.
  if (releasable_ == nullptr) return;
  *releasable_ = json::Value();
  // The tree is replaced first, so the allocator has freed memory to give back.
  base::release_free_memory();
}

std::string Arguments::invalid(std::string_view key, std::string_view reason) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason);
}

std::string Arguments::missing_key(std::string_view key) const {
  return fmt::format("command {} missing required key {}", command_, key);
}

}  // namespace zavo::app
