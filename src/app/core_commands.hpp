#pragma once
// The framework's core commands that need no window: application facts and listeners ("app|..."), events
// ("event|..."), paths ("path|...") and resources ("resources|..."), with the argument shapes of the
// framework's page API.
#include "app/application.hpp"
#include "app/framework.hpp"

namespace zavo::app {

// Serves a core command; false for any other name. Answers through the call's responder.
bool serve_core_command(Application& app, const AppDirs& dirs, Call& call);

// Where the page's events may go: every window, the application itself, or the windows or web views of a
// label ("main" is this application's only one).
struct EventTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // for the kinds that name one

  // Whether the page of the window "main" is among the targets.
  bool reaches_main_page() const;
};

// {"kind": "Any" | "AnyLabel" | "App" | "Window" | "Webview" | "WebviewWindow", "label": text}, the label
// required for every kind but Any and App.
json::Read<EventTarget> read_event_target(const json::Value& value);
// A non-empty name of letters, digits, '-', '/', ':' and '_'.
json::Read<std::string> read_event_name(const json::Value& value);

}  // namespace zavo::app
