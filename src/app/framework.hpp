#pragma once
// The framework and plugin commands that need no window: the core commands (core_commands.hpp) and the
// file-system plugin (file_system.hpp), which reads only inside the application's own directories.
#include <filesystem>
#include <optional>
#include <string>

#include "app/application.hpp"

namespace zavo::app {

// The application's own directories, under its identifier, where the desktop puts them (XDG locations).
struct AppDirs {
  std::filesystem::path config, data, local_data, cache, log;

  // From XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME, or their defaults below HOME.
  static AppDirs from_environment();
};

// Serves "app|...", "event|...", "path|...", "resources|..." and "fs|..." commands; false for any other
// name. Answers through the call's responder; "fs|..." commands answer later, from the runtime.
bool serve_framework_command(Application& app, const AppDirs& dirs, Call& call);

}  // namespace zavo::app
