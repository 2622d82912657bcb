#pragma once
// The application's fixed configuration: identity, its one window, the page's base address, and the
// permissions of that page. Nothing here is read at run time: every value is fixed when the program is built.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/origin.hpp"

namespace zavo::app {

inline constexpr std::string_view kProductName = "Zavo Desktop";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "com.zy.zavo-desktop";
inline constexpr std::string_view kPackageName = "zavo-desktop";
inline constexpr std::string_view kDescription = "Zavo Desktop Application";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:3000/";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Zavo Desktop";
  int width = 1280, height = 800;
  int min_width = 800, min_height = 600;
};

// How the program was built: a development build shows the local development server.
struct BuildFlavour {
  bool development = false;
  std::string production_url;  // an https address ending in "/"
};

struct AppConfig {
  WindowConfig window;
  std::string base_url;  // what the window shows, unchanged
  bool devtools = false;  // whether the page may open the web inspector (development builds only)
  OriginPolicy origins;  // the pages whose calls are admitted
  // Framework and plugin commands ("module|command") the admitted pages may call, besides the seven
  // application commands.
  std::vector<std::string> allowed_commands;
};

// The configuration of a build flavour. Fails when the production address is not an https origin followed
// by "/" (a build setting, so the message goes to whoever builds), or when libpsl has no Public Suffix List.
std::expected<AppConfig, std::string> build_config(const BuildFlavour& flavour);

// The flavour a program is built as, from the build settings given to its executable (see zavo_flavour in
// cmake/zavo_helpers.cmake): ZAVO_DEVELOPMENT and ZAVO_PRODUCTION_URL.
inline BuildFlavour built_flavour() {
#ifdef ZAVO_DEVELOPMENT
  constexpr bool development = true;
#else
  constexpr bool development = false;
#endif
#ifdef ZAVO_PRODUCTION_URL
  return {development, ZAVO_PRODUCTION_URL};
#else
  return {development, "https://app.zavo.example/"};
#endif
}

}  // namespace zavo::app
