#pragma once
// The desktop program: one GTK window with one web view showing the page, the bridge through which the page
// calls the application, and the dialog and window plugins.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "app/application.hpp"
#include "app/framework.hpp"

namespace zavo::shell {

// What the UI thread works with once the window exists.
struct Shell {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<app::Application> app;
  app::AppDirs dirs;
  GdkWindowState state = static_cast<GdkWindowState>(0);  // the window's last reported state
};

// Runs `work` on the UI thread (at once when called there), from any thread.
void on_ui_thread(std::function<void()> work);

// The start-up sequence and the event loop; the process ends inside (exit status 101 for a start-up failure,
// 0 when the window is closed).
[[noreturn]] void run(const app::BuildFlavour& flavour);

// The bridge: every frame gets window.zavo; calls go to the application with their frame's origin; answers
// and events come back on the UI thread.
void install_bridge(Shell& shell, WebKitUserContentManager* content);
// Events for the pages: handed to the top document, when its origin is admitted, with the listeners it
// registered for them.
std::shared_ptr<app::Transport> make_transport(Shell& shell);

// Binary answers: the message handler through which the page fetches them, and the one-time token under
// which bytes wait for the asking frame ("" for no bytes; UI thread only).
void install_answer_road(WebKitUserContentManager* content);
std::expected<std::string, std::string> hold_answer_bytes(std::vector<std::uint8_t> bytes);
// How many bytes each piece of a binary answer holds (the last one may hold fewer).
std::size_t answer_piece_size();

// Plugins that need the window: "window|...", "webview|..." queries and "dialog|..." dialogs. False for any
// other command.
bool serve_window_command(Shell& shell, app::Call& call);
bool serve_dialog_command(Shell& shell, app::Call& call);

}  // namespace zavo::shell
