/*
 * Starts the file server and hands its state to the application; a start failure's message is
 * returned unchanged.
 */
#include "app/setup.hpp"

#include "server/file_server.hpp"

namespace zavo::app {

std::expected<void, std::string> start_file_server(Application& app) {
  auto state = server::start_file_server();
  if (!state) return std::unexpected(std::move(state.error()));
  app.state().manage(std::move(*state));
  return {};
}

}  // namespace zavo::app
