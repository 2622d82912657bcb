/*
 * Dispatches the page's commands. get_file_serve_url is answered at once from the managed
 * file-server state. The six others are looked up by exact name in a fixed table and spawned on
 * the runtime lane the table gives. Each task builds its Arguments from the call moved into it and
 * answers with the body's result. Any std::exception escaping the body becomes a rejection that
 * names the command.
 */
#include "app/invoke.hpp"

#include <fmt/format.h>

#include <array>

#include "classify/commands.hpp"
#include "convert/commands.hpp"
#include "server/file_server.hpp"

namespace zavo::app {
namespace {

// A command body: reads its arguments in its order and answers, or gives the first argument's failure.
using Body = Answer (*)(Application&, const Arguments&);

template <class T>
using Read = std::expected<T, std::string>;

// Only inputPath is required; an absent outputPath or crs reaches convert_file as an empty
// optional.
Answer run_convert_file(Application& app, const Arguments& args) {
  auto input = args.required<std::string>("inputPath", json::read_string);
  if (!input) return std::unexpected(input.error());
  auto output = args.optional<std::string>("outputPath", json::read_string);
  if (!output) return std::unexpected(output.error());
  auto crs = args.optional<convert::CrsOptions>("crs", convert::read_crs_options);
  if (!crs) return std::unexpected(crs.error());
  return convert::convert_file(app.handle(), *input, *output, *crs);
}

Answer run_cancel_conversion(Application&, const Arguments& args) {
  auto input = args.required<std::string>("inputPath", json::read_string);
  if (!input) return std::unexpected(input.error());
  return convert::cancel_conversion(*input);
}

Answer run_validate_file(Application&, const Arguments& args) {
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return std::unexpected(path.error());
  return convert::validate_file(*path);
}

// The code is read with json::read_u16, so validate_epsg receives a 16-bit value.
Answer run_validate_epsg(Application&, const Arguments& args) {
  auto code = args.required<std::uint16_t>("code", json::read_u16);
  if (!code) return std::unexpected(code.error());
  return convert::validate_epsg(*code);
}

Answer run_classify_from_model(Application& app, const Arguments& args) {
  auto input = args.required<classify::ClassifyInput>("input", classify::read_classify_input);
  if (!input) return std::unexpected(input.error());
  // Called only once read_classify_input has produced the input, and nothing is read from args
  // after it.
  args.release_payload();
  return classify::classify_from_model(app.handle(), std::move(*input));
}

Answer run_cancel_classification(Application&, const Arguments& args) {
  auto input = args.required<std::string>("inputPath", json::read_string);
  if (!input) return std::unexpected(input.error());
  return classify::cancel_classification(*input);
}

struct AsyncCommand {
  std::string_view name;
  Runtime::Lane lane;
  Body body;
};

// Long jobs hold their worker until the job ends; they get a lane of their own.
constexpr std::array<AsyncCommand, 6> kAsyncCommands{{
    {"convert_file", Runtime::Lane::Long, run_convert_file},
    {"cancel_conversion", Runtime::Lane::Short, run_cancel_conversion},
    {"validate_file", Runtime::Lane::Short, run_validate_file},
    {"validate_epsg", Runtime::Lane::Short, run_validate_epsg},
    {"classify_from_model", Runtime::Lane::Long, run_classify_from_model},
    {"cancel_classification", Runtime::Lane::Short, run_cancel_classification},
}};

// Answered on the calling thread. A missing FileServerState rejects the call before any argument
// is read.
void get_file_serve_url(Application& app, Call& call) {
  auto state = app.state().get<server::FileServerState>();
  if (!state) {
    return call.responder.reject(
        "state `FileServerState` is not managed for argument `state` of command `get_file_serve_url`");
  }
  // Built from the call still held by the caller, since this path spawns no task.
  Arguments args(call.command, call.payload);
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return call.responder.reject(path.error());
  auto url = server::get_file_serve_url(*state, *path);
  if (!url) return call.responder.reject(url.error());
  call.responder.resolve(events::Payload(*url));
}

}  // namespace

bool invoke_handler(Application& app, Call& call) {
  if (call.command == "get_file_serve_url") {
    get_file_serve_url(app, call);
    return true;
  }
  // A linear search over the six entries; the first exact name match wins.
  for (const AsyncCommand& command : kAsyncCommands) {
    if (call.command != command.name) continue;
    // The body is copied out of the table entry and the call moved in. app is captured by
    // reference, so the Application must outlive every spawned task.
    app.runtime().spawn(command.lane, [&app, body = command.body, call = std::move(call)]() mutable {
      Arguments args(call.command, call.payload);
      try {
        call.responder.answer(body(app, args));
      } catch (const std::exception& e) {
        call.responder.reject(fmt::format("Command {} failed: {}", call.command, e.what()));
      }
    });
    return true;
  }
  return false;
}

}  // namespace zavo::app
