// The window and web view queries (the dialogs are in dialogs.cpp).
#include <fmt/format.h>

#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

using events::Payload;

// The {width, height} object shared by window, web view and monitor answers; every caller passes
// values it has already multiplied by a scale factor.
Payload size_of(int width, int height) {
  return Payload{{"width", width}, {"height", height}};
}

// Multiplies all four fields of a GDK rectangle by `scale`, turning logical units into physical
// pixels; for example x 1920 and width 1280 at scale 2 become x 3840 and width 2560.
Payload rectangle(const GdkRectangle& area, int scale) {
  return Payload{{"position", Payload{{"x", area.x * scale}, {"y", area.y * scale}}},
                 {"size", size_of(area.width * scale, area.height * scale)}};
}

// A monitor in physical pixels at its own scale, as the page's monitor object has it.
Payload monitor_info(GdkMonitor* monitor) {
  // A missing monitor (no GdkWindow yet, no primary monitor) is answered as JSON null rather than
  // an object.
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  // Geometry and work area are each scaled by this monitor's own factor, so on a desktop with
  // mixed scales the monitors' positions are not all scaled by the same number.
  Payload info = rectangle(area, scale);
  // An absent model name is sent as null, not as an empty string.
  return Payload{{"name", model != nullptr ? Payload(model) : Payload(nullptr)},
                 {"size", info["size"]},
                 {"position", info["position"]},
                 {"workArea", rectangle(work, scale)},
                 {"scaleFactor", scale}};
}

// The monitor that holds a point of the desktop given in physical pixels, or null when none does.
app::Answer monitor_from_point(Shell& shell, const app::Call& call) {
  // Both coordinates are required numbers; a missing or mistyped one rejects the call with its
  // argument error before any monitor is looked at.
  const app::Arguments args(call.command, call.payload);
  auto x = args.required<double>("x", json::read_f64);
  if (!x) return std::unexpected(x.error());
  auto y = args.required<double>("y", json::read_f64);
  if (!y) return std::unexpected(y.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
  // Walks the monitors in display order and returns the first whose rectangle contains the point.
  // The edges are half-open: a monitor at x 1920, width 1920, scale 1 holds x from 1920 up to but
  // not including 3840.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const double left = double(area.x) * scale, top = double(area.y) * scale;
    if (*x >= left && *x < left + double(area.width) * scale && *y >= top &&
        *y < top + double(area.height) * scale)
      return monitor_info(monitor);
  }
  // A point outside every monitor is no failure; the answer is null.
  return Payload(nullptr);
}

// The pointer's position on the desktop in physical pixels.
Payload cursor_position(Shell& shell) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // Without a pointer device the position stays 0,0.
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // The factor comes from the monitor under the logical position, or 1 when GDK finds none there.
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return Payload{{"x", x * scale}, {"y", y * scale}};
}

// Window queries answer in physical pixels, as pages expect of a desktop window.
std::optional<Payload> window_query(Shell& shell, const std::string& command) {
  GtkWidget* widget = GTK_WIDGET(shell.window);
  const int scale = gtk_widget_get_scale_factor(widget);
  // The state recorded at the last window-state-event; it starts at zero, so before the first such
  // event every is_... state flag answers false.
  const auto state = shell.state;
  // One window and one web view exist, and both are labelled "main".
  if (command == "window|get_all_windows") return Payload::array({"main"});
  if (command == "window|title") return Payload(gtk_window_get_title(shell.window));
  if (command == "window|scale_factor") return Payload(scale);
  // Inner and outer sizes get the same answer: the GTK window size, scaled. Positions work the
  // same way below.
  if (command == "window|inner_size" || command == "window|outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(shell.window, &width, &height);
    return size_of(width * scale, height * scale);
  }
  if (command == "window|inner_position" || command == "window|outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(shell.window, &x, &y);
    return Payload{{"x", x * scale}, {"y", y * scale}};
  }
  if (command == "window|is_maximized") return Payload((state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
  if (command == "window|is_minimized") return Payload((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "window|is_fullscreen") return Payload((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "window|is_always_on_top") return Payload((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "window|is_focused") return Payload(gtk_window_is_active(shell.window) != FALSE);
  if (command == "window|is_decorated") return Payload(gtk_window_get_decorated(shell.window) != FALSE);
  if (command == "window|is_resizable") return Payload(gtk_window_get_resizable(shell.window) != FALSE);
  if (command == "window|is_visible") return Payload(gtk_widget_get_visible(widget) != FALSE);
  if (command == "window|is_enabled") return Payload(gtk_widget_is_sensitive(widget) != FALSE);
  // These three answer true without asking GTK.
  if (command == "window|is_maximizable" || command == "window|is_minimizable" ||
      command == "window|is_closable")
    return Payload(true);
  // Follows the prefer-dark-theme flag of the default GTK settings, not the colours of whatever
  // theme is active.
  if (command == "window|theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Payload(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (command == "window|current_monitor") {
    // Before the window is realized it has no GdkWindow, and the answer is null.
    GdkWindow* window = gtk_widget_get_window(widget);
    return monitor_info(window != nullptr ? gdk_display_get_monitor_at_window(display, window) : nullptr);
  }
  if (command == "window|primary_monitor") return monitor_info(gdk_display_get_primary_monitor(display));
  if (command == "window|cursor_position") return cursor_position(shell);
  if (command == "window|available_monitors") {
    Payload all = Payload::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      all.push_back(monitor_info(gdk_display_get_monitor(display, i)));
    return all;
  }
  // Chooses from the recorded state, so a maximize that GDK has not reported yet still counts as
  // unmaximized; the answer is null either way.
  if (command == "window|toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(shell.window);
    } else {
      gtk_window_maximize(shell.window);
    }
    return Payload(nullptr);
  }
  if (command == "webview|get_all_webviews") return Payload::array({"main"});
  // The web view is the window's only child, so its position is 0,0 and its size comes from its
  // allocation.
  if (command == "webview|position") return Payload{{"x", 0}, {"y", 0}};
  if (command == "webview|size") {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(shell.view), &area);
    return size_of(area.width * scale, area.height * scale);
  }
  // Developer extras are switched on at the first toggle. After that the inspector closes when it
  // is attached to the view and is shown otherwise.
  if (command == "webview|toggle_devtools") {
    // A production build keeps the inspector closed (and its menu entry away).
    if (!shell.app->config().devtools) return Payload(nullptr);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(shell.view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(shell.view);
    if (webkit_web_inspector_is_attached(inspector)) {
      webkit_web_inspector_close(inspector);
    } else {
      webkit_web_inspector_show(inspector);
    }
    return Payload(nullptr);
  }
  // nullopt marks an unknown command so that the caller can reject it.
  return std::nullopt;
}

}  // namespace

// Takes every "window|" and "webview|" command and answers or rejects each one, so the handler
// chain stops here for them. monitor_from_point is served on its own path because it reads
// arguments and can fail with an argument error.
bool serve_window_command(Shell& shell, app::Call& call) {
  if (!call.command.starts_with("window|") && !call.command.starts_with("webview|")) return false;
  if (call.command == "window|monitor_from_point") {
    call.responder.answer(monitor_from_point(shell, call));
  } else if (auto answer = window_query(shell, call.command)) {
    call.responder.resolve(std::move(*answer));
  } else {
    // The same wording as the plugin handler's final rejection for listed commands that nothing
    // serves.
    call.responder.reject(fmt::format("Command {} is not available in this application", call.command));
  }
  return true;
}

}  // namespace zavo::shell
