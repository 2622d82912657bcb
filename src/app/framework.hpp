#pragma once
// The framework and plugin commands that need no window: the core commands (core_commands.hpp) and the
// file-system plugin, which reads only inside the application's own directories.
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
  // The directory a "baseDir" name stands for: "AppConfig", "AppData", "AppLocalData", "AppCache", "AppLog".
  std::optional<std::filesystem::path> named(std::string_view name) const;
};

// The real path of `path` (or of `base_dir`/`path`) when it lies inside one of the five directories (or is
// one of them), after resolving symbolic links; otherwise why not. Paths with ".." are refused outright.
std::expected<std::filesystem::path, std::string> confine(const AppDirs& dirs, std::string_view path,
                                                          std::optional<std::string_view> base_dir = std::nullopt);

// Serves "app|...", "event|...", "path|...", "resources|..." and "fs|..." commands; false for any other
// name. Answers through the call's responder.
bool serve_framework_command(Application& app, const AppDirs& dirs, Call& call);

}  // namespace zavo::app
