/*
 * Turns one call's JSON text into a CallMessage, and builds reply objects and base64 text for
 * answers. read_call_message keeps the raw "id" text from parsing, so every error after that point
 * still carries the id and the reply can be matched to its call. reply_object pastes JSON that is
 * already serialized into one object without parsing it again.
 */
#include "app/wire.hpp"

#include "json/parse.hpp"

namespace zavo::app {
namespace {

std::expected<Bytes, CallMessageError::Kind> read_bytes(const json::Value& value) {
  if (!value.is_array()) return std::unexpected(CallMessageError::Kind::BadBytes);
  Bytes bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) {
    // Any element that is not an unsigned integer up to 255 fails the whole payload, not just that
    // element.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return std::unexpected(CallMessageError::Kind::BadBytes);
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return bytes;
}

}  // namespace

std::expected<CallMessage, CallMessageError> read_call_message(std::string_view text) {
  auto parsed = json::parse_external_keeping(text, "id");
  // Text that does not parse gives the default error, whose id is "null", because no id could be
  // read.
  if (!parsed) return std::unexpected(CallMessageError{});
  json::Value& message = parsed->value;
  // The id is kept as sent, so an id of 7 comes back in the reply as the same text 7.
  const std::string id = parsed->member_text.value_or("null");
  auto malformed = [&](CallMessageError::Kind kind) { return std::unexpected(CallMessageError{kind, id}); };
  if (!message.is_object()) return malformed(CallMessageError::Kind::Malformed);
  const auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return malformed(CallMessageError::Kind::Malformed);

  CallMessage call;
  call.id = id;
  call.command = cmd->get<std::string>();
  if (const auto origin = message.find("origin"); origin != message.end()) {
    if (!origin->is_string()) return malformed(CallMessageError::Kind::Malformed);
    call.origin = origin->get<std::string>();
  }
  // When both members are present, "bytes" is used and "args" is ignored.
  if (const auto bytes = message.find("bytes"); bytes != message.end()) {
    auto read = read_bytes(*bytes);
    if (!read) return malformed(read.error());
    call.payload = std::move(*read);
  } else if (const auto args = message.find("args"); args != message.end()) {
    call.payload = std::move(*args);
  } else {
    call.payload = json::Value::object();
  }
  return call;
}

std::string reply_object(const Reply& reply, std::string_view id, std::string_view bytes) {
  std::string line = "{";
  // The id and value texts are inserted as they are, so callers must pass valid JSON; an empty id
  // leaves the member out.
  if (!id.empty()) {
    line += "\"id\":";
    line += id;
    line += ',';
  }
  switch (reply.kind) {
    case Reply::Kind::Value:
      line += "\"ok\":";
      line += reply.json;
      break;
    case Reply::Kind::Failure:
      line += "\"err\":";
      line += reply.json;
      break;
    case Reply::Kind::Binary:
      line += "\"bytes\":";
      line += bytes;
      break;
  }
  line += '}';
  return line;
}

std::string base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // There are four characters for each started group of three bytes, and all start as '='; for
  // example, 5 bytes give (5+2)/3*4 = 8 characters.
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* to = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3, to += 4) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    to[0] = kAlphabet[n >> 18];
    to[1] = kAlphabet[(n >> 12) & 63];
    to[2] = kAlphabet[(n >> 6) & 63];
    to[3] = kAlphabet[n & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One leftover byte writes two characters and keeps "==" as padding; two leftover bytes write
    // three characters and keep one "=".
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    to[0] = kAlphabet[n >> 18];
    to[1] = kAlphabet[(n >> 12) & 63];
    if (rest == 2) to[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace zavo::app
