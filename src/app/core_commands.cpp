/*
 * Answers the framework's core page commands that need no window, picked by the module prefix of
 * their name. serve_core_command hands each call to serve_app, serve_event, serve_path or
 * serve_resources. Each of these reads its arguments through Arguments with the readers here,
 * stops at the first argument that fails, and yields one Answer. serve_core_command then passes
 * that Answer to the call's responder. Events and resources act on the Application's page
 * listeners, page resources and handle, while paths go through the paths helpers and the given
 * AppDirs.
 */
#include "app/core_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <filesystem>

#include "app/paths.hpp"

namespace zavo::app {
namespace {

using events::Payload;

json::Read<std::uint32_t> read_u32(const json::Value& value) {
  return json::read_unsigned<std::uint32_t>(value, "u32");
}

json::Read<std::vector<std::string>> read_strings(const json::Value& value) {
  return json::read_sequence<std::string>(value, json::read_string);
}

// A channel the page made for a listener, sent as "__CHANNEL__:<id>".
json::Read<std::uint32_t> read_channel(const json::Value& value) {
  constexpr std::string_view prefix = "__CHANNEL__:";
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a channel"));
  const auto& text = value.get_ref<const std::string&>();
  std::uint32_t id = 0;
  const char* end = text.data() + text.size();
  // The id must be decimal digits that fill the rest of the text, and from_chars has to stop
  // exactly at the end: "__CHANNEL__:42" gives 42, while "__CHANNEL__:", "__CHANNEL__:4x" and
  // "channel:42" are invalid values.
  if (!text.starts_with(prefix) || text.size() == prefix.size() ||
      std::from_chars(text.data() + prefix.size(), end, id).ptr != end)
    return std::unexpected(json::invalid_value(value, "a channel (\"__CHANNEL__:<id>\")"));
  return id;
}

// The fixed facts come from the config constants; an unknown "app|" name falls through to the
// not-available message.
Answer serve_app(const std::string& command, const Arguments& args) {
  if (command == "app|name") return Payload(std::string(kProductName));
  if (command == "app|version") return Payload(std::string(kVersion));
  if (command == "app|identifier") return Payload(std::string(kIdentifier));
  if (command == "app|framework_version") return Payload(std::string(kVersion));
  // Built and run from source here, not installed from one of the framework's bundles.
  if (command == "app|bundle_type") return Payload(nullptr);
  // The application events these listen for are a mobile platform's (its back button): a desktop raises
  // none, so a listener is checked and then has nothing to hear.
  if (command == "app|listen" || command == "app|unlisten") {
    auto event = args.required<std::string>("event", json::read_string);
    if (!event) return std::unexpected(event.error());
    // listen takes the page's channel string under "handler" and unlisten a plain number under
    // "channelId". Both are only read, so malformed arguments still fail, and neither call changes
    // any state.
    auto channel = command == "app|listen" ? args.required<std::uint32_t>("handler", read_channel)
                                           : args.required<std::uint32_t>("channelId", read_u32);
    if (!channel) return std::unexpected(channel.error());
    return Payload(nullptr);
  }
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

// Arguments are read in a set order and the first failure becomes the answer, so for emit_to a bad
// target is reported before a bad event name.
Answer serve_event(Application& app, const Call& call, const Arguments& args) {
  const std::string& command = call.command;
  if (command == "event|listen") {
    auto event = args.required<std::string>("event", read_event_name);
    if (!event) return std::unexpected(event.error());
    auto target = args.required<EventTarget>("target", read_event_target);
    if (!target) return std::unexpected(target.error());
    auto handler = args.required<std::uint32_t>("handler", read_u32);
    if (!handler) return std::unexpected(handler.error());
    // The answer is whatever id page_listeners().add returns for the event and handler; the target
    // is checked but not kept.
    return Payload(app.page_listeners().add(std::move(*event), *handler));
  }
  if (command == "event|unlisten") {
    auto event = args.required<std::string>("event", read_event_name);
    if (!event) return std::unexpected(event.error());
    auto id = args.required<std::uint32_t>("eventId", read_u32);
    if (!id) return std::unexpected(id.error());
    app.page_listeners().remove(*event, *id);  // a listener already gone is no failure
    return Payload(nullptr);
  }
  if (command == "event|emit" || command == "event|emit_to") {
    std::optional<EventTarget> target;
    if (command == "event|emit_to") {
      auto read = args.required<EventTarget>("target", read_event_target);
      if (!read) return std::unexpected(read.error());
      target = std::move(*read);
    }
    auto event = args.required<std::string>("event", read_event_name);
    if (!event) return std::unexpected(event.error());
    // The payload is copied, passed through json::big_integers_to_floats, dumped with invalid
    // UTF-8 replaced instead of throwing, and parsed again as a Payload. An absent payload is
    // emitted as null.
    auto payload = args.optional<Payload>("payload", [](const json::Value& v) -> json::Read<Payload> {
      json::Value plain = v;
      json::big_integers_to_floats(plain);
      return Payload::parse(plain.dump(-1, ' ', false, json::Value::error_handler_t::replace));
    });
    if (!payload) return std::unexpected(payload.error());
    // A label other than "main" names no window of this application: nobody hears the event.
    if (target && !target->reaches_main_page()) return Payload(nullptr);
    // Only an emission that reaches the main page goes to the handle, and a failure to emit is
    // returned as the answer's error.
    auto sent = app.handle().emit(*event, payload->value_or(Payload(nullptr)));
    if (!sent) return std::unexpected(sent.error());
    return Payload(nullptr);
  }
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

Answer serve_path(const AppDirs& dirs, const std::string& command, const Arguments& args) {
  if (command == "path|resolve_directory") {
    auto which = args.required<BaseDirectory>("directory", read_base_directory);
    if (!which) return std::unexpected(which.error());
    auto path = args.optional<std::string>("path", json::read_string);
    if (!path) return std::unexpected(path.error());
    auto dir = base_directory(dirs, *which);
    if (!dir) return std::unexpected(dir.error());
    // An absent or empty "path" gives the base directory itself; otherwise the directory and the
    // path are joined with paths::join.
    if (!*path || (*path)->empty()) return Payload(dir->string());
    const std::string parts[] = {dir->string(), **path};
    return Payload(paths::join(parts));
  }
  if (command == "path|join" || command == "path|resolve") {
    auto parts = args.required<std::vector<std::string>>("paths", read_strings);
    if (!parts) return std::unexpected(parts.error());
    if (command == "path|join") return Payload(paths::join(*parts));
    std::error_code ec;
    // Relative parts are resolved against the process's current directory at the moment of the
    // call.
    return Payload(paths::resolve(*parts, std::filesystem::current_path(ec).string()));
  }
  // Every remaining "path|" name reaches this point, so an unknown one without a "path" argument
  // fails on that argument before it reaches the not-available message.
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return std::unexpected(path.error());
  if (command == "path|normalize") return Payload(paths::normalize(*path));
  if (command == "path|dirname") return Payload(paths::dirname(*path));
  if (command == "path|extname") return Payload(paths::extname(*path));
  // Only a leading '/' counts: "/x" answers true and "x/y" answers false.
  if (command == "path|is_absolute") return Payload(path->starts_with('/'));
  if (command == "path|basename") {
    auto ext = args.optional<std::string>("ext", json::read_string);
    if (!ext) return std::unexpected(ext.error());
    // Without "ext", paths::basename gets an empty extension.
    return Payload(paths::basename(*path, ext->value_or("")));
  }
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

// Resources are what the page holds by id: here the file-system plugin's line readers (no images, menus or
// tray icons).
Answer serve_resources(Application& app, const std::string& command, const Arguments& args) {
  if (command == "resources|close") {
    auto rid = args.required<std::uint32_t>("rid", read_u32);
    if (!rid) return std::unexpected(rid.error());
    // An id that close rejects is answered with no_such_resource rather than null.
    if (!app.page_resources().close(*rid)) return std::unexpected(no_such_resource(*rid));
    return Payload(nullptr);
  }
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
}

// The variant names the page may send as "kind", matched case-sensitively; the error message in
// read_event_target lists the same six.
constexpr std::array<std::pair<std::string_view, EventTarget::Kind>, 6> kTargetKinds{{
    {"Any", EventTarget::Kind::Any},
    {"AnyLabel", EventTarget::Kind::AnyLabel},
    {"App", EventTarget::Kind::App},
    {"Window", EventTarget::Kind::Window},
    {"Webview", EventTarget::Kind::Webview},
    {"WebviewWindow", EventTarget::Kind::WebviewWindow},
}};

}  // namespace

bool EventTarget::reaches_main_page() const {
  // Any and App always include the main page. Every other kind does so only when its label is
  // "main", so {"kind":"Window","label":"main"} reaches it and {"kind":"AnyLabel","label":"other"}
  // does not.
  return kind == Kind::Any || kind == Kind::App || label == "main";
}

json::Read<EventTarget> read_event_target(const json::Value& value) {
  if (!value.is_object())
    return std::unexpected(json::invalid_type(value, "internally tagged enum EventTarget"));
  const auto kind = value.find("kind");
  if (kind == value.end()) return std::unexpected(json::missing_field("kind"));
  if (!kind->is_string()) return std::unexpected(json::invalid_type(*kind, "variant identifier"));
  EventTarget target;
  const auto found = std::find_if(kTargetKinds.begin(), kTargetKinds.end(), [&](const auto& k) {
    return k.first == kind->get_ref<const std::string&>();
  });
  if (found == kTargetKinds.end())
    return std::unexpected(
        fmt::format("unknown variant `{}`, expected one of `Any`, `AnyLabel`, `App`, `Window`, `Webview`, "
                    "`WebviewWindow`",
                    kind->get_ref<const std::string&>()));
  target.kind = found->second;
  // Any and App carry no label: a label that is given is ignored, and none is required.
  if (target.kind == EventTarget::Kind::Any || target.kind == EventTarget::Kind::App) return target;
  const auto label = value.find("label");
  if (label == value.end()) return std::unexpected(json::missing_field("label"));
  auto text = json::read_string(*label);
  if (!text) return std::unexpected(text.error());
  target.label = std::move(*text);
  return target;
}

json::Read<std::string> read_event_name(const json::Value& value) {
  auto name = json::read_string(value);
  if (!name) return name;
  const bool valid = !name->empty() && std::all_of(name->begin(), name->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
  if (!valid)
    return std::unexpected(
        json::invalid_value(value, "an event name of letters, digits, '-', '/', ':' and '_'"));
  return name;
}

// Dispatches by prefix only. A false result leaves the call untouched for another handler, while
// true means it has been answered exactly once, with a value or an error.
bool serve_core_command(Application& app, const AppDirs& dirs, Call& call) {
  const std::string& command = call.command;
  const Arguments args(command, call.payload);
  Answer answer;
  if (command.starts_with("app|")) {
    answer = serve_app(command, args);
  } else if (command.starts_with("event|")) {
    answer = serve_event(app, call, args);
  } else if (command.starts_with("path|")) {
    answer = serve_path(dirs, command, args);
  } else if (command.starts_with("resources|")) {
    answer = serve_resources(app, command, args);
  } else {
    return false;
  }
  call.responder.answer(std::move(answer));
  return true;
}

}  // namespace zavo::app
