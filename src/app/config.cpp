#include "app/config.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zavo::app {
namespace {

// The framework and plugin commands a page of the application may call: the core modules' default sets
// (application information and listeners, events, images, menus, paths, closing resources, tray icons, web
// view and window queries), the five dialogs, and reading within the application's own directories.
const char* const kAllowedCommands[] = {
    "app|name", "app|version", "app|identifier", "app|bundle_type", "app|framework_version", "app|listen",
    "app|unlisten",
    "event|emit", "event|emit_to", "event|listen", "event|unlisten",
    "image|new", "image|from_bytes", "image|from_path", "image|rgba", "image|size",
    "menu|new", "menu|append", "menu|prepend", "menu|insert", "menu|remove", "menu|remove_at", "menu|items",
    "menu|get", "menu|popup", "menu|create_default", "menu|set_as_app_menu", "menu|set_as_window_menu",
    "menu|text", "menu|set_text", "menu|is_enabled", "menu|set_enabled", "menu|set_accelerator",
    "menu|is_checked", "menu|set_checked", "menu|set_icon", "menu|set_as_windows_menu", "menu|set_as_help_menu",
    "path|resolve_directory", "path|resolve", "path|normalize", "path|join", "path|dirname", "path|extname",
    "path|basename", "path|is_absolute",
    "resources|close",
    "tray|new", "tray|get_by_id", "tray|remove_by_id", "tray|set_icon", "tray|set_menu", "tray|set_tooltip",
    "tray|set_title", "tray|set_visible", "tray|set_temp_dir_path", "tray|set_icon_as_template",
    "tray|set_show_menu_on_left_click",
    "webview|get_all_webviews", "webview|position", "webview|size", "webview|toggle_devtools",
    "window|get_all_windows", "window|scale_factor", "window|inner_position", "window|outer_position",
    "window|inner_size", "window|outer_size", "window|is_fullscreen", "window|is_minimized", "window|is_maximized",
    "window|is_focused", "window|is_decorated", "window|is_resizable", "window|is_maximizable",
    "window|is_minimizable", "window|is_closable", "window|is_visible", "window|is_enabled", "window|title",
    "window|current_monitor", "window|primary_monitor", "window|monitor_from_point", "window|available_monitors",
    "window|cursor_position", "window|theme", "window|is_always_on_top", "window|toggle_maximize",
    "dialog|ask", "dialog|confirm", "dialog|message", "dialog|open", "dialog|save",
    "fs|exists", "fs|mkdir", "fs|read_dir", "fs|read_file", "fs|read_text_file", "fs|read_text_file_lines",
    "fs|read_text_file_lines_next",
};

// Local content of the application (a page of its own scheme).
constexpr std::string_view kLocalOrigin = "zavo://localhost";

bool same_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::expected<AppConfig, std::string> build_config(const BuildFlavour& flavour) {
  const auto hosted = Origin::of_url(flavour.production_url);
  // The origin and "/", nothing else; letter case aside, since the engine reports host names in lower case.
  if (!hosted || hosted->scheme != "https" || !same_ignoring_case(hosted->to_string() + "/", flavour.production_url))
    return std::unexpected(
        fmt::format("the production address must be an https origin followed by \"/\": {}", flavour.production_url));
  auto suffixes = PublicSuffixList::load();
  if (!suffixes) return std::unexpected(std::string("the Public Suffix List cannot be read"));
  AppConfig config;
  config.base_url = flavour.development ? std::string(kDevelopmentUrl) : flavour.production_url;
  config.devtools = flavour.development;
  config.origins.admit({OriginPattern::Kind::Exact, *Origin::parse(kLocalOrigin), nullptr});
  config.origins.admit({OriginPattern::Kind::Exact, *hosted, nullptr});
  // Every https subdomain of the hosted origin's parent domain, its registrable domain by the Public Suffix
  // List: never a name of another owner under a shared suffix (evil.co.uk beside zavo.co.uk, attacker.github.io
  // beside app.github.io). An IP address or a public suffix itself has no parent: the hosted origin alone.
  if (auto parent = suffixes->registrable_domain(hosted->host)) {
    Origin domain = *hosted;
    domain.host = std::move(*parent);
    config.origins.admit({OriginPattern::Kind::Subdomains, std::move(domain), std::move(suffixes)});
  }
  // The development server is admitted only where it is what the window shows.
  if (flavour.development)
    config.origins.admit({OriginPattern::Kind::Exact, *Origin::of_url(kDevelopmentUrl), nullptr});
  config.allowed_commands.assign(std::begin(kAllowedCommands), std::end(kAllowedCommands));
  return config;
}

}  // namespace zavo::app
