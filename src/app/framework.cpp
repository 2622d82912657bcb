#include "app/framework.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/core_commands.hpp"
#include "base/utf8.hpp"

namespace zavo::app {
namespace {

namespace fs = std::filesystem;

std::string text_of(const fs::path& p) {
  return p.string();
}

fs::path env_dir(const char* variable, const fs::path& fallback) {
  const char* value = std::getenv(variable);
  if (value != nullptr && value[0] == '/') return value;
  return fallback;
}

// Contents of a file, or the system's reason it cannot be read.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::unexpected(fmt::format("not a regular file: {}", text_of(path)));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}", text_of(path)));
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Answer serve_fs(const AppDirs& dirs, const std::string& command, const Arguments& args) {
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return std::unexpected(path.error());
  auto base = args.optional<std::string>("baseDir", json::read_string);
  if (!base) return std::unexpected(base.error());
  auto real = confine(dirs, *path, *base);
  if (!real) return std::unexpected(real.error());
  std::error_code ec;
  if (command == "fs|exists") return events::Payload(fs::exists(*real, ec));
  if (command == "fs|mkdir") {
    auto recursive = args.optional<bool>("recursive", [](const json::Value& v) -> json::Read<bool> {
      if (!v.is_boolean()) return std::unexpected(json::invalid_type(v, "a boolean"));
      return v.get<bool>();
    });
    if (!recursive) return std::unexpected(recursive.error());
    const bool made = recursive->value_or(false) ? fs::create_directories(*real, ec) : fs::create_directory(*real, ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", text_of(*real), ec.message()));
    (void)made;
    return events::Payload(nullptr);
  }
  if (command == "fs|read_dir") {
    events::Payload entries = events::Payload::array();
    for (fs::directory_iterator it(*real, ec), end; !ec && it != end; it.increment(ec)) {
      const auto status = it->symlink_status(ec);
      entries.push_back({{"name", it->path().filename().string()},
                         {"isDirectory", fs::is_directory(status)},
                         {"isFile", fs::is_regular_file(status)},
                         {"isSymlink", fs::is_symlink(status)}});
    }
    if (ec) return std::unexpected(fmt::format("cannot list {}: {}", text_of(*real), ec.message()));
    return entries;
  }
  auto contents = read_whole(*real);
  if (!contents) return std::unexpected(contents.error());
  if (command == "fs|read_file") {
    events::Payload bytes = events::Payload::array();
    for (unsigned char c : *contents) bytes.push_back(c);
    return bytes;
  }
  // Text must be UTF-8 to travel as JSON text.
  if (!base::is_valid_utf8(*contents)) return std::unexpected(fmt::format("not UTF-8 text: {}", text_of(*real)));
  if (command == "fs|read_text_file") return events::Payload(*contents);
  if (command == "fs|read_text_file_lines") {
    events::Payload lines = events::Payload::array();
    std::size_t start = 0;
    while (start < contents->size()) {
      std::size_t end = contents->find('\n', start);
      if (end == std::string::npos) end = contents->size();
      std::size_t cut = end;
      if (cut > start && (*contents)[cut - 1] == '\r') --cut;
      lines.push_back(contents->substr(start, cut - start));
      start = end + 1;
    }
    return lines;
  }
  return std::unexpected(fmt::format("Command {} is not available in this application", command));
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
  d.log = d.data / "logs";
  return d;
}

std::optional<fs::path> AppDirs::named(std::string_view name) const {
  if (name == "AppConfig") return config;
  if (name == "AppData") return data;
  if (name == "AppLocalData") return local_data;
  if (name == "AppCache") return cache;
  if (name == "AppLog") return log;
  return std::nullopt;
}

std::expected<fs::path, std::string> confine(const AppDirs& dirs, std::string_view text,
                                             std::optional<std::string_view> base_dir) {
  auto refused = [&] { return std::unexpected(fmt::format("forbidden path: {}", text)); };
  fs::path path(text);
  if (base_dir) {
    auto base = dirs.named(*base_dir);
    if (!base) return std::unexpected(fmt::format("unknown directory: {}", *base_dir));
    path = *base / path;
  }
  if (!path.is_absolute() || text.find('\0') != std::string_view::npos) return refused();
  for (const auto& part : path)
    if (part == "..") return refused();
  std::error_code ec;
  // Symbolic links are followed before the test, so that a link inside cannot lead outside.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return refused();
  for (const fs::path* root : {&dirs.config, &dirs.data, &dirs.local_data, &dirs.cache, &dirs.log}) {
    const fs::path real_root = fs::weakly_canonical(*root, ec);
    if (ec) continue;
    auto [root_end, path_at] = std::mismatch(real_root.begin(), real_root.end(), real.begin(), real.end());
    if (root_end == real_root.end()) return real;
  }
  return refused();
}

bool serve_framework_command(Application& app, const AppDirs& dirs, Call& call) {
  if (!call.command.starts_with("fs|")) return serve_core_command(app, dirs, call);
  const Arguments args(call.command, call.payload);
  call.responder.answer(serve_fs(dirs, call.command, args));
  return true;
}

}  // namespace zavo::app
