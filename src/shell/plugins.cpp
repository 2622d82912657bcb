// The plugins that need the window: window and web view queries, and the five dialogs.
#include <fmt/format.h>

#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

using events::Payload;

Payload size_of(int width, int height) {
  return Payload{{"width", width}, {"height", height}};
}

Payload rectangle(const GdkRectangle& area, int scale) {
  return Payload{{"position", Payload{{"x", area.x * scale}, {"y", area.y * scale}}},
                 {"size", size_of(area.width * scale, area.height * scale)}};
}

// A monitor in physical pixels at its own scale, as the page's monitor object has it.
Payload monitor_info(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle area, work;
  gdk_monitor_get_geometry(monitor, &area);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  Payload info = rectangle(area, scale);
  return Payload{{"name", model != nullptr ? Payload(model) : Payload(nullptr)},
                 {"size", info["size"]},
                 {"position", info["position"]},
                 {"workArea", rectangle(work, scale)},
                 {"scaleFactor", scale}};
}

// The monitor that holds a point of the desktop given in physical pixels, or null when none does.
app::Answer monitor_from_point(Shell& shell, const app::Call& call) {
  const app::Arguments args(call.command, call.payload);
  auto x = args.required<double>("x", json::read_f64);
  if (!x) return std::unexpected(x.error());
  auto y = args.required<double>("y", json::read_f64);
  if (!y) return std::unexpected(y.error());
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    const double left = double(area.x) * scale, top = double(area.y) * scale;
    if (*x >= left && *x < left + double(area.width) * scale && *y >= top && *y < top + double(area.height) * scale)
      return monitor_info(monitor);
  }
  return Payload(nullptr);
}

// The pointer's position on the desktop in physical pixels.
Payload cursor_position(Shell& shell) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(shell.window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return Payload{{"x", x * scale}, {"y", y * scale}};
}

// Window queries answer in physical pixels, as pages expect of a desktop window.
std::optional<Payload> window_query(Shell& shell, const std::string& command) {
  GtkWidget* widget = GTK_WIDGET(shell.window);
  const int scale = gtk_widget_get_scale_factor(widget);
  const auto state = shell.state;
  if (command == "window|get_all_windows") return Payload::array({"main"});
  if (command == "window|title") return Payload(gtk_window_get_title(shell.window));
  if (command == "window|scale_factor") return Payload(scale);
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
  if (command == "window|is_maximizable" || command == "window|is_minimizable" || command == "window|is_closable")
    return Payload(true);
  if (command == "window|theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return Payload(dark ? "dark" : "light");
  }
  GdkDisplay* display = gtk_widget_get_display(widget);
  if (command == "window|current_monitor") {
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
  if (command == "window|toggle_maximize") {
    if (state & GDK_WINDOW_STATE_MAXIMIZED) {
      gtk_window_unmaximize(shell.window);
    } else {
      gtk_window_maximize(shell.window);
    }
    return Payload(nullptr);
  }
  if (command == "webview|get_all_webviews") return Payload::array({"main"});
  if (command == "webview|position") return Payload{{"x", 0}, {"y", 0}};
  if (command == "webview|size") {
    GtkAllocation area;
    gtk_widget_get_allocation(GTK_WIDGET(shell.view), &area);
    return size_of(area.width * scale, area.height * scale);
  }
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
  return std::nullopt;
}

std::string text_argument(const app::Call& call, const char* key, const std::string& fallback = "") {
  const auto* payload = std::get_if<json::Value>(&call.payload);
  if (payload == nullptr || !payload->is_object() || !payload->contains(key) || !(*payload)[key].is_string())
    return fallback;
  return (*payload)[key].get<std::string>();
}

bool flag_argument(const app::Call& call, const char* key) {
  const auto* payload = std::get_if<json::Value>(&call.payload);
  return payload != nullptr && payload->is_object() && payload->contains(key) && (*payload)[key].is_boolean() &&
         (*payload)[key].get<bool>();
}

// What a dialog keeps until the user answers: the call's responder and how to read the answer.
struct PendingDialog {
  app::Responder responder;
  std::string command;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  if (pending->command == "dialog|message") {
    pending->responder.resolve(nullptr);
  } else {
    pending->responder.resolve(response == GTK_RESPONSE_YES || response == GTK_RESPONSE_OK);
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (response != GTK_RESPONSE_ACCEPT) {
    pending->responder.resolve(nullptr);
  } else if (gtk_file_chooser_get_select_multiple(chooser)) {
    Payload paths = Payload::array();
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f != nullptr; f = f->next) {
      paths.push_back(static_cast<const char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
    pending->responder.resolve(std::move(paths));
  } else {
    char* file = gtk_file_chooser_get_filename(chooser);
    pending->responder.resolve(file != nullptr ? Payload(file) : Payload(nullptr));
    g_free(file);
  }
  g_object_unref(dialog);
}

void add_filters(GtkFileChooser* chooser, const app::Call& call) {
  const auto* payload = std::get_if<json::Value>(&call.payload);
  if (payload == nullptr || !payload->is_object() || !payload->contains("filters") || !(*payload)["filters"].is_array())
    return;
  for (const auto& f : (*payload)["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", "").c_str());
    if (f.contains("extensions") && f["extensions"].is_array())
      for (const auto& e : f["extensions"])
        if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

}  // namespace

bool serve_window_command(Shell& shell, app::Call& call) {
  if (!call.command.starts_with("window|") && !call.command.starts_with("webview|")) return false;
  if (call.command == "window|monitor_from_point") {
    call.responder.answer(monitor_from_point(shell, call));
  } else if (auto answer = window_query(shell, call.command)) {
    call.responder.resolve(std::move(*answer));
  } else {
    call.responder.reject(fmt::format("Command {} is not available in this application", call.command));
  }
  return true;
}

bool serve_dialog_command(Shell& shell, app::Call& call) {
  const std::string& command = call.command;
  if (!command.starts_with("dialog|")) return false;
  auto* pending = new PendingDialog{std::move(call.responder), command};
  const std::string title = text_argument(call, "title", "Zavo Desktop");
  if (command == "dialog|open" || command == "dialog|save") {
    const bool save = command == "dialog|save";
    const bool directory = flag_argument(call, "directory");
    const auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                             : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), shell.window, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, !save && flag_argument(call, "multiple"));
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (const std::string start = text_argument(call, "defaultPath"); !start.empty()) {
      if (save) {
        gtk_file_chooser_set_current_name(chooser, std::filesystem::path(start).filename().c_str());
        const auto folder = std::filesystem::path(start).parent_path();
        if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, start.c_str());
      }
    }
    add_filters(chooser, call);
    g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    return true;
  }
  const bool question = command == "dialog|ask";
  const bool confirmation = command == "dialog|confirm";
  if (!question && !confirmation && command != "dialog|message") {
    pending->responder.reject(fmt::format("Command {} is not available in this application", command));
    delete pending;
    return true;
  }
  const std::string kind = text_argument(call, "kind", "info");
  const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                              : kind == "error" ? GTK_MESSAGE_ERROR
                              : question || confirmation ? GTK_MESSAGE_QUESTION
                                                         : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = question ? GTK_BUTTONS_YES_NO : confirmation ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  GtkWidget* dialog = gtk_message_dialog_new(shell.window, GTK_DIALOG_MODAL, type, buttons, "%s",
                                             text_argument(call, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), pending);
  gtk_widget_show(dialog);
  return true;
}

}  // namespace zavo::shell
