#pragma once
// The application's set-up hook: run once, before any call is dispatched.
#include <expected>
#include <string>

#include "app/application.hpp"

namespace zavo::app {

// Starts the loopback file server and registers its state (FileServerState) with the application. Fails
// with the server's message ("file server bind: ...") when it cannot listen.
std::expected<void, std::string> start_file_server(Application& app);

}  // namespace zavo::app
