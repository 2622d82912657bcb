// Start-up: the configuration on a thread of its own, the window, the set-up hook, the event loop.
#include <fmt/format.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>

#include "app/setup.hpp"
#include "base/scratch_file.hpp"
#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
app::AppConfig build_configuration(const app::BuildFlavour& flavour) {
  struct Work {
    const app::BuildFlavour& flavour;
    std::expected<app::AppConfig, std::string> config = std::unexpected(std::string("not built"));
  } work{flavour};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigStack);
  pthread_t thread;
  const int error = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto& w = *static_cast<Work*>(data);
        try {
          w.config = app::build_config(w.flavour);
        } catch (const std::exception& e) {
          w.config = std::unexpected(std::string(e.what()));
        }
        return nullptr;
      },
      &work);
  pthread_attr_destroy(&attributes);
  if (error != 0) fail_start(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(error)));
  pthread_join(thread, nullptr);
  if (!work.config) fail_start(fmt::format("the generated configuration failed while it was being created: {}", work.config.error()));
  return std::move(*work.config);
}

gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  static_cast<Shell*>(data)->state = event->new_window_state;
  return FALSE;
}

// A new top document has none of the old one's callbacks or resources: they go with it.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Shell*>(data)->app->new_page_document();
}

// The window "main" with its web view, loading the base address; not shown yet.
void create_window(Shell& shell) {
  const app::WindowConfig& w = shell.app->config().window;
  shell.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_widget_set_name(GTK_WIDGET(shell.window), w.label.c_str());
  gtk_window_set_title(shell.window, w.title.c_str());
  gtk_window_set_default_size(shell.window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(shell.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(shell.window, "window-state-event", G_CALLBACK(on_state), &shell);
  g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  install_bridge(shell, content);
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  webkit_web_view_load_uri(shell.view, shell.app->config().base_url.c_str());
}

void add_plugins(Shell& shell) {
  shell.app->set_plugin_handler([&shell](app::Call& call) {
    if (app::serve_framework_command(*shell.app, shell.dirs, call) || serve_window_command(shell, call) ||
        serve_dialog_command(shell, call))
      return true;
    // On the permission list, but nothing this program offers.
    call.responder.reject(fmt::format("Command {} is not available in this application", call.command));
    return true;
  });
}

}  // namespace

void run(const app::BuildFlavour& flavour) {
  app::AppConfig config = build_configuration(flavour);
  if (!gtk_init_check(nullptr, nullptr)) fail_start("running the application failed: cannot open the display");

  base::handle_termination_signals();
  static Shell shell;  // lives until the process ends
  shell.dirs = app::AppDirs::from_environment();
  shell.app = std::make_unique<app::Application>(std::move(config), make_transport(shell));
  add_plugins(shell);
  create_window(shell);
  // Before any call of the page is dispatched: the main loop has not run yet.
  if (auto ready = shell.app->setup(app::start_file_server); !ready) fail_start(ready.error());
  gtk_widget_show_all(GTK_WIDGET(shell.window));
  gtk_main();
  // The window is gone: the process ends here, whatever jobs still run, and takes their named scratch files
  // with it (unnamed ones go by themselves).
  base::remove_live_scratch_files();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace zavo::shell
