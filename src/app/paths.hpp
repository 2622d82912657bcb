#pragma once
// The path commands' rules, on POSIX paths as text (nothing here touches the disk): normalize, join and
// resolve as Node's path.posix does them (which the page's path API follows), dirname and basename as the
// POSIX utilities, extname without its dot. And the framework's numbered base directories.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "json/record_reader.hpp"

namespace zavo::app {

struct AppDirs;

namespace paths {

// "." and empty segments dropped, ".." taking the segment before it (kept at the front of a relative path,
// dropped at the root); a trailing "/" kept; "" gives ".".
std::string normalize(std::string_view path);
// The non-empty parts joined by "/", normalized; nothing to join gives ".".
std::string join(std::span<const std::string> parts);
// The parts from the last absolute one on (or `cwd` in front when none is absolute), normalized, without a
// trailing "/".
std::string resolve(std::span<const std::string> parts, std::string_view cwd);
// Trailing "/" ignored: "/a/b/" gives "/a", "a" gives ".", "/" gives "/".
std::string dirname(std::string_view path);
// Trailing "/" ignored; `ext` is removed from the end unless it is the whole name.
std::string basename(std::string_view path, std::string_view ext = {});
// The extension of the last segment without its dot: "conf" for "/etc/app.conf"; "" for ".bashrc" or "a".
std::string extname(std::string_view path);

}  // namespace paths

// The framework's base directories, by the numbers its page API sends.
enum class BaseDirectory {
  Audio = 1,
  Cache,
  Config,
  Data,
  LocalData,
  Document,
  Download,
  Picture,
  Public,
  Video,
  Resource,
  Temp,
  AppConfig,
  AppData,
  AppLocalData,
  AppCache,
  AppLog,
  Desktop,
  Executable,
  Font,
  Home,
  Runtime,
  Template,
};

// A base directory given as its number (or, as this program's pages have sent them, its name).
json::Read<BaseDirectory> read_base_directory(const json::Value& value);

// Where a base directory lies for this user (XDG locations; the user's folders as GLib reads them), or why
// there is none (an unset folder, no runtime directory).
std::expected<std::filesystem::path, std::string> base_directory(const AppDirs& dirs, BaseDirectory which);

}  // namespace zavo::app
