/*
 * Builds the application's directories from the XDG variables, and routes window-free commands by
 * offering each call to the file-system plugin before the core commands.
 */
#include "app/framework.hpp"

#include <cstdlib>

#include "app/core_commands.hpp"
#include "app/file_system.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

fs::path env_dir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  // An unset or relative value, such as "" or "rel/dir", is ignored and the default below HOME
  // taken.
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

}  // namespace

AppDirs AppDirs::from_environment() {
  const char* home_text = std::getenv("HOME");
  const fs::path home = home_text != nullptr ? fs::path(home_text) : fs::temp_directory_path();
  const std::string id(kIdentifier);
  AppDirs d;
  d.config = env_dir("XDG_CONFIG_HOME", home / ".config") / id;
  d.data = env_dir("XDG_DATA_HOME", home / ".local" / "share") / id;
  d.local_data = d.data;
  d.cache = env_dir("XDG_CACHE_HOME", home / ".cache") / id;
  // local_data is the data directory itself, and log lies inside it, so scope_of takes the log
  // directory, the innermost, for paths under data/logs.
  d.log = d.data / "logs";
  return d;
}

bool serve_framework_command(Application& app, const AppDirs& dirs, Call& call) {
  if (serve_file_system_command(app, dirs, call)) return true;
  return serve_core_command(app, dirs, call);
}

}  // namespace zavo::app
