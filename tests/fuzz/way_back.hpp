#pragma once
// The answer's way back, shared by the targets that read calls from outside text: a call's argument reads
// (whose failures echo what they were given) and an echo of its payload, each serialised and framed as the
// reply a transport sends, must read back as JSON with the id exactly as it was sent.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/arguments.hpp"
#include "app/wire.hpp"
#include "classify/input.hpp"
#include "convert/progress.hpp"
#include "json/parse.hpp"

namespace fuzz {

inline void send_back(const zavo::app::Answer& answer, std::string_view id) {
  const zavo::app::Reply reply = zavo::app::serialise_answer("fuzz", answer);
  if (reply.kind == zavo::app::Reply::Kind::Binary) std::abort();
  const std::string line = zavo::app::reply_object(reply, id);
  auto parsed = zavo::json::parse_external_keeping(line, "id");
  if (!parsed) std::abort();
  if (!id.empty() && parsed->member_text != id) std::abort();
}

template <class T>
zavo::app::Answer as_answer(const std::expected<T, std::string>& read) {
  if (!read) return std::unexpected(read.error());
  return zavo::events::Payload(nullptr);
}

inline void answer_call(const zavo::app::CallMessage& call) {
  namespace json = zavo::json;
  using zavo::app::Arguments;
  const std::string_view id = call.id;
  const Arguments args(call.command, call.payload);
  auto text = args.required<std::string>("inputPath", json::read_string);
  send_back(text ? zavo::app::Answer(zavo::events::Payload(*text)) : std::unexpected(text.error()), id);
  send_back(as_answer(args.optional<zavo::convert::CrsOptions>("crs", zavo::convert::read_crs_options)), id);
  send_back(as_answer(args.required<std::uint16_t>("code", json::read_u16)), id);
  send_back(as_answer(args.required<zavo::classify::ClassifyInput>("input", zavo::classify::read_classify_input)), id);
  // An answer that echoes the whole payload (as emitting an event does).
  if (const auto* payload = std::get_if<json::Value>(&call.payload))
    send_back(zavo::events::Payload::parse(payload->dump()), id);
}

}  // namespace fuzz
