#include "app/framework.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

#include "app/file_system.hpp"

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

Answer serve_path(const AppDirs& dirs, const std::string& command, const Arguments& args) {
  if (command == "path|resolve_directory") {
    auto name = args.required<std::string>("directory", json::read_string);
    if (!name) return std::unexpected(name.error());
    auto dir = dirs.named(*name);
    if (!dir) return std::unexpected(fmt::format("unknown directory: {}", *name));
    return events::Payload(text_of(*dir));
  }
  auto path = args.required<std::string>("path", json::read_string);
  if (!path) return std::unexpected(path.error());
  const fs::path p(*path);
  if (command == "path|dirname") return events::Payload(text_of(p.parent_path()));
  if (command == "path|basename") return events::Payload(text_of(p.filename()));
  if (command == "path|extname") {
    const std::string ext = p.extension().string();
    return events::Payload(ext.empty() ? ext : ext.substr(1));
  }
  if (command == "path|normalize") return events::Payload(text_of(p.lexically_normal()));
  if (command == "path|is_absolute") return events::Payload(p.is_absolute());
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

bool serve_framework_command(Application& app, const AppDirs& dirs, Call& call) {
  if (serve_file_system_command(app, dirs, call)) return true;
  const std::string& command = call.command;
  const Arguments args(command, call.payload);
  Answer answer;
  if (command.starts_with("path|")) {
    answer = serve_path(dirs, command, args);
  } else if (command == "app|name") {
    answer = events::Payload(std::string(kProductName));
  } else if (command == "app|version") {
    answer = events::Payload(std::string(kVersion));
  } else if (command == "app|identifier") {
    answer = events::Payload(std::string(kIdentifier));
  } else if (command == "app|framework_version") {
    answer = events::Payload(std::string(kVersion));
  } else if (command == "event|emit" || command == "event|emit_to") {
    auto event = args.required<std::string>("event", json::read_string);
    if (!event) {
      answer = std::unexpected(event.error());
    } else {
      const json::Value& payload = std::get<json::Value>(call.payload);
      const events::Payload value = payload.is_object() && payload.contains("payload")
                                        ? events::Payload::parse(payload["payload"].dump())
                                        : events::Payload(nullptr);
      auto sent = app.handle().emit(*event, value);
      answer = sent ? Answer(events::Payload(nullptr)) : Answer(std::unexpected(sent.error()));
    }
  } else {
    return false;
  }
  call.responder.answer(std::move(answer));
  return true;
}

}  // namespace zavo::app
