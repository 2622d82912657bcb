// The commands' argument contract: a call's payload (JSON text, or raw bytes when the input starts with
// 'B'), read for every command the way the command handler reads it, in the handler's order; the core
// framework commands' arguments, with the path rules run on what they read; and the plugins' arguments (the
// file-system options, the five dialogs with the answers and filter patterns made of what they read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/arguments.hpp"
#include "app/core_commands.hpp"
#include "app/dialogs.hpp"
#include "app/file_system.hpp"
#include "app/paths.hpp"
#include "classify/input.hpp"
#include "convert/progress.hpp"
#include "json/parse.hpp"

namespace {

using zavo::app::Arguments;

// Every failed read must carry a non-empty message, or the run aborts; the return value is whether
// the read succeeded, so reads can be chained with && to stop at the first failure.
template <class Result>
bool check(const Result& r) {
  if (!r && r.error().empty()) std::abort();
  return r.has_value();
}

void read_core(const zavo::app::CallPayload& payload) {
  namespace json = zavo::json;
  namespace paths = zavo::app::paths;
  // Reads a JSON array whose elements must all be strings.
  const auto strings = [](const json::Value& v) { return json::read_sequence<std::string>(v, json::read_string); };
  if (auto parts = Arguments("path|join", payload).required<std::vector<std::string>>("paths", strings);
      check(parts)) {
    const std::string joined = paths::join(*parts);
    // The joined text must already be in normal form, and resolving the parts against the absolute
    // base "/cwd" must always give a path that starts with '/'.
    if (paths::normalize(joined) != joined || !paths::resolve(*parts, "/cwd").starts_with('/')) std::abort();
  }
  if (auto path = Arguments("path|basename", payload).required<std::string>("path", json::read_string); check(path)) {
    const std::string normal = paths::normalize(*path);
    // Normalising a second time must change nothing.
    if (paths::normalize(normal) != normal) std::abort();
    (void)paths::dirname(*path), (void)paths::basename(*path, normal), (void)paths::extname(*path);
  }
  check(Arguments("path|resolve_directory", payload)
            .required<zavo::app::BaseDirectory>("directory", zavo::app::read_base_directory));
  Arguments listen("event|listen", payload);
  // The && chain reads target only after event succeeds, and handler only after target succeeds.
  check(listen.required<std::string>("event", zavo::app::read_event_name)) &&
      check(listen.required<zavo::app::EventTarget>("target", zavo::app::read_event_target)) &&
      check(listen.required<std::uint32_t>("handler", [](const json::Value& v) {
        return json::read_unsigned<std::uint32_t>(v, "u32");
      }));
}

void read_plugins(const zavo::app::CallPayload& payload) {
  namespace app = zavo::app;
  check(Arguments("fs|read_file", payload).optional<app::FileOptions>("options", app::read_file_options));
  check(Arguments("fs|mkdir", payload).optional<app::FileOptions>("options", app::read_mkdir_options));
  // All five dialog commands read the same payload; a failed read skips only that command.
  for (const char* command : {"dialog|message", "dialog|ask", "dialog|confirm", "dialog|open", "dialog|save"}) {
    const auto request = app::read_dialog_request(command, payload);
    if (!check(request)) continue;
    if (const auto* message = std::get_if<app::MessageDialog>(&*request)) {
      // A message dialog that reads successfully must offer at least one button; its answer is
      // then computed for the first button and for no choice at all.
      if (message->buttons.empty()) std::abort();
      (void)app::message_dialog_answer(*message, 0), (void)app::message_dialog_answer(*message, std::nullopt);
      continue;
    }
    // Any request other than a message dialog is taken to be a file dialog; std::get throws
    // bad_variant_access if the variant holds another alternative.
    for (const auto& filter : std::get<app::FileDialog>(*request).filters)
      for (const auto& extension : filter.extensions)
        if (!app::extension_pattern(extension).starts_with('*')) std::abort();
  }
}

void read_all(const zavo::app::CallPayload& payload) {
  namespace json = zavo::json;
  {
    Arguments args("convert_file", payload);
    // The optional fields are read only if the required inputPath read succeeds.
    check(args.required<std::string>("inputPath", json::read_string)) &&
        check(args.optional<std::string>("outputPath", json::read_string)) &&
        check(args.optional<zavo::convert::CrsOptions>("crs", zavo::convert::read_crs_options));
  }
  // Both cancel commands take the same required inputPath key.
  for (const char* command : {"cancel_conversion", "cancel_classification"})
    check(Arguments(command, payload).required<std::string>("inputPath", json::read_string));
  for (const char* command : {"validate_file", "get_file_serve_url"})
    check(Arguments(command, payload).required<std::string>("path", json::read_string));
  // The code must fit in 16 bits; anything else has to fail with a message.
  check(Arguments("validate_epsg", payload).required<std::uint16_t>("code", json::read_u16));
  check(Arguments("classify_from_model", payload)
            .required<zavo::classify::ClassifyInput>("input", zavo::classify::read_classify_input));
  read_core(payload);
  read_plugins(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A leading 'B' selects the raw-bytes payload and is dropped from it, so the input "B" gives an
  // empty byte payload; an empty input falls through to the JSON parse.
  if (size > 0 && data[0] == 'B') {
    read_all(zavo::app::Bytes(data + 1, data + size));
    return 0;
  }
  // As calls arrive: parsed with the depth rule for outside text.
  auto value = zavo::json::parse_external(std::string_view(reinterpret_cast<const char*>(data), size));
  // Text that does not parse never reaches the argument readers.
  if (!value) return 0;
  read_all(std::move(*value));
  return 0;
}
