/*
 * Implements the text-only path rules on top of one segment collapser, and maps the numbered base
 * directories to real folders. normalize and resolve both run collapse, then put back the leading
 * "/" and, for normalize, the trailing one; join only concatenates and normalizes. The
 * base-directory half reads a number or name into BaseDirectory, then base_directory resolves it
 * from the app's own folders, environment variables, GLib's user folders or the executable's
 * location.
 */
#include "app/paths.hpp"

#include <fmt/format.h>
#include <glib.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "app/framework.hpp"

namespace zavo::app {
namespace paths {
namespace {

// The segments of `path` with "." and empty ones dropped and ".." applied; ".." that has nothing before it
// stays only when `above_root` allows it (a relative path).
std::string collapse(std::string_view path, bool above_root) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // The "<=" lets the text after the last slash count as a segment; a trailing slash then yields
  // an empty one, which is skipped.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." only cancels a real name, so in a relative path "../../x" both ".." stay stacked at
      // the front.
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (above_root) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out;
  for (const auto& part : kept) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// The size guard keeps a lone "/" so the root stays the root.
std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The last segment, trailing "/" ignored; "/" for the root itself.
std::string_view last_segment(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path == "/") return path;
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  const bool absolute = path.front() == '/';
  const bool trailing = path.back() == '/';
  // An absolute path may not climb above the root: "/a/../.." collapses to "" and comes back as
  // "/".
  std::string out = collapse(path, !absolute);
  if (out.empty()) {
    if (absolute) return "/";
    // "a/.." gives ".", while "a/../" keeps its trailing slash as "./".
    return trailing ? "./" : ".";
  }
  if (trailing) out += '/';
  return absolute ? "/" + out : out;
}

std::string join(std::span<const std::string> parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(std::span<const std::string> parts, std::string_view cwd) {
  std::string path;
  bool absolute = false;
  // i runs from parts.size() down to 0, where 0 stands for cwd; the walk stops at the first
  // absolute part met from the right.
  for (std::size_t i = parts.size() + 1; i-- > 0 && !absolute;) {
    const std::string_view part = i > 0 ? std::string_view(parts[i - 1]) : cwd;
    if (part.empty()) continue;
    // Prepending keeps the order: for ["a", "/b", "c"] with cwd "/w", path becomes "c/" and then
    // "/b/c/", which is absolute, so cwd is never added.
    path = std::string(part) + "/" + path;
    absolute = part.front() == '/';
  }
  std::string out = collapse(path, !absolute);
  // collapse drops the leading empty segment, so "/b/c/" comes back as "b/c" and gets its "/"
  // here; an empty result gives "/".
  if (absolute) return "/" + out;
  return out.empty() ? "." : out;
}

std::string dirname(std::string_view path) {
  path = without_trailing_slashes(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  const std::string_view parent = without_trailing_slashes(path.substr(0, slash));
  // "/a" has its slash at 0, so the parent is "" and gives "/"; "a//b" gives "a" once the doubled
  // slash is trimmed.
  return parent.empty() || parent == "/" ? "/" : std::string(parent);
}

std::string basename(std::string_view path, std::string_view ext) {
  std::string_view name = last_segment(path);
  // The size check keeps a name that is the extension itself: "a.txt" with ".txt" gives "a",
  // ".txt" stays ".txt".
  if (!ext.empty() && name.size() > ext.size() && name.ends_with(ext)) name.remove_suffix(ext.size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  const std::string_view name = last_segment(path);
  const std::size_t dot = name.rfind('.');
  // A dot at 0 is a hidden file's own dot; ".." has its last dot at 1, so it needs its own check.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "";
  return std::string(name.substr(dot + 1));
}

}  // namespace paths

namespace {

namespace fs = std::filesystem;

// The names in enum order: index i is BaseDirectory number i + 1.
constexpr std::array<std::string_view, 23> kBaseNames{
    "Audio",  "Cache",   "Config",     "Data", "LocalData", "Document", "Download",     "Picture",
    "Public", "Video",   "Resource",   "Temp", "AppConfig", "AppData",  "AppLocalData", "AppCache",
    "AppLog", "Desktop", "Executable", "Font", "Home",      "Runtime",  "Template",
};

std::expected<fs::path, std::string> env_path(const char* variable) {
  const char* value = std::getenv(variable);
  // An empty or relative value counts as unset.
  if (value == nullptr || value[0] != '/')
    return std::unexpected(fmt::format("{} is not set to an absolute path", variable));
  return fs::path(value);
}

fs::path home() {
  if (auto from_env = env_path("HOME")) return *from_env;
  // Falls back to GLib's idea of the home folder when HOME is unset or not absolute.
  return g_get_home_dir();
}

std::expected<fs::path, std::string> user_folder(GUserDirectory which, std::string_view name) {
  const char* folder = g_get_user_special_dir(which);
  if (folder == nullptr) return std::unexpected(fmt::format("the user has no {} folder", name));
  return fs::path(folder);
}

fs::path executable_folder() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable /proc/self/exe link this gives the working directory instead, or an empty
  // path when that fails too.
  return ec ? fs::current_path(ec) : self.parent_path();
}

}  // namespace

json::Read<BaseDirectory> read_base_directory(const json::Value& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < kBaseNames.size(); ++i)
      if (kBaseNames[i] == text) return static_cast<BaseDirectory>(i + 1);
    return std::unexpected(json::invalid_value(value, "a base directory"));
  }
  // A number beyond 16 bits fails here; the range check below then admits only 1 to 23.
  auto number = json::read_unsigned<std::uint16_t>(value, "a base directory (1 to 23)");
  if (!number) return std::unexpected(number.error());
  if (*number < 1 || *number > kBaseNames.size())
    return std::unexpected(json::invalid_value(value, "a base directory (1 to 23)"));
  return static_cast<BaseDirectory>(*number);
}

std::expected<fs::path, std::string> base_directory(const AppDirs& dirs, BaseDirectory which) {
  using B = BaseDirectory;
  switch (which) {
    case B::Audio:
      return user_folder(G_USER_DIRECTORY_MUSIC, "music");
    case B::Cache:
      // The shared folders are the parents of the app's own folders of the same kind.
      return dirs.cache.parent_path();
    case B::Config:
      return dirs.config.parent_path();
    case B::Data:
      return dirs.data.parent_path();
    case B::LocalData:
      return dirs.local_data.parent_path();
    case B::Document:
      return user_folder(G_USER_DIRECTORY_DOCUMENTS, "documents");
    case B::Download:
      return user_folder(G_USER_DIRECTORY_DOWNLOAD, "download");
    case B::Picture:
      return user_folder(G_USER_DIRECTORY_PICTURES, "pictures");
    case B::Public:
      return user_folder(G_USER_DIRECTORY_PUBLIC_SHARE, "public");
    case B::Video:
      return user_folder(G_USER_DIRECTORY_VIDEOS, "videos");
    case B::Resource:
      return executable_folder();  // nothing ships beside the program, but that is where it would
    case B::Temp: {
      std::error_code ec;
      fs::path temp = fs::temp_directory_path(ec);
      if (ec) return std::unexpected(fmt::format("no temporary directory: {}", ec.message()));
      return temp;
    }
    case B::AppConfig:
      return dirs.config;
    case B::AppData:
      return dirs.data;
    case B::AppLocalData:
      return dirs.local_data;
    case B::AppCache:
      return dirs.cache;
    case B::AppLog:
      return dirs.log;
    case B::Desktop:
      return user_folder(G_USER_DIRECTORY_DESKTOP, "desktop");
    case B::Executable: {
      if (auto bin = env_path("XDG_BIN_HOME")) return *bin;
      // With XDG_BIN_HOME unset or relative, the user's ~/.local/bin.
      return home() / ".local" / "bin";
    }
    case B::Font:
      return dirs.data.parent_path() / "fonts";
    case B::Home:
      return home();
    case B::Runtime:
      // Fails when XDG_RUNTIME_DIR is unset or relative, with no fallback.
      return env_path("XDG_RUNTIME_DIR");
    case B::Template:
      return user_folder(G_USER_DIRECTORY_TEMPLATES, "templates");
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return std::unexpected(std::string("unknown base directory"));
}

}  // namespace zavo::app
