#pragma once
// The loopback HTTP/1.1 file server: serves registered local files by token, whole or by byte range, to a
// page of another origin. It runs from start until the process ends.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/limits.hpp"
#include "server/token_registry.hpp"

namespace zavo::server {

// Receives each diagnostic line ("file_server: ..."), without its line feed.
using LogSink = std::function<void(std::string_view line)>;

struct ServerOptions {
  ServerLimits limits;
  LogSink log;  // empty: standard error
};

// What the application keeps as managed state once the server runs.
struct FileServerState {
  std::shared_ptr<TokenRegistry> registry;
  std::uint16_t port = 0;  // host byte order
};

// Binds 127.0.0.1 on a port the system picks, starts the accept thread and answers the state.
// Fails with "file server bind: {}" (the system's error) when the listener cannot be set up.
std::expected<FileServerState, std::string> start_file_server(ServerOptions options = {});

// "http://127.0.0.1:{port}/{token}" for `path`, stored as given (not resolved, not checked). A path keeps
// its first token for the life of the process. Fails only when the system gives no random bytes.
std::expected<std::string, std::string> get_file_serve_url(const FileServerState& state,
                                                           std::string_view path);

}  // namespace zavo::server
