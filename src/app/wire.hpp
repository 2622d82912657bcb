#pragma once
// Calls as they arrive from outside the process, as JSON text, and answers as they leave. Both transports
// read calls here (the desktop bridge's messages and the headless driver's request lines), so that the rules
// for outside text (bounded depth, exact member types) hold once.
//
// A call: {"cmd": NAME, "args": PAYLOAD, "origin": ORIGIN, "id": ID}; "bytes": [0-255, ...] in place of
// "args" for a raw-bytes payload. Absent "args" is the empty object; "origin" and "id" may be absent.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/arguments.hpp"
#include "app/responder.hpp"

namespace zavo::app {

struct CallMessage {
  std::string command;
  CallPayload payload;
  std::optional<std::string> origin;  // absent: the transport decides
  std::string id = "null";            // the "id" member's JSON text exactly as sent; "null" when absent
};

struct CallMessageError {
  enum class Kind {
    Malformed,  // no JSON object, too deep, "cmd" not a string, "origin" present but not a string
    BadBytes,   // "bytes" not an array of integers from 0 to 255
  };
  Kind kind = Kind::Malformed;
  std::string id = "null";  // as in CallMessage, when the text was a JSON object
};

std::expected<CallMessage, CallMessageError> read_call_message(std::string_view text);

// A reply as one JSON object: {"id":ID,"ok":VALUE} or {"id":ID,"err":TEXT}, without "id" when `id` is empty.
// A binary answer goes as {"id":ID,"bytes":BYTES}, where the transport gives BYTES, the JSON text of what
// stands for the bytes on its road.
std::string reply_object(const Reply& reply, std::string_view id, std::string_view bytes = "null");

// Bytes as a base64 text (RFC 4648, with padding).
std::string base64(std::span<const std::uint8_t> bytes);

}  // namespace zavo::app
