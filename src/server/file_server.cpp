#include "server/file_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "server/detail/accept_loop.hpp"
#include "server/detail/server_context.hpp"
#include "server/detail/socket.hpp"
#include "server/detail/token.hpp"

namespace zavo::server {

namespace detail {

// Members are initialised in declaration order; moving options.log leaves options.limits intact
// for slots.
ServerContext::ServerContext(std::shared_ptr<TokenRegistry> registry_in, ServerOptions options)
    : registry(std::move(registry_in)),
      limits(options.limits),
      sink(std::move(options.log)),
      slots(options.limits.max_connections) {}

void ServerContext::log(std::string_view message) const noexcept {
  try {
    const std::string line = fmt::format("file_server: {}", message);
    // With a sink set, the line goes there without its line feed, and nothing goes to standard
    // error.
    if (sink) {
      sink(line);
      return;
    }
    // One write per line, so that lines of concurrent connections never interleave.
    const std::string with_feed = line + '\n';
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, with_feed.data(), with_feed.size());
  } catch (...) {
    // Diagnostics must never take a connection or the server down.
  }
}

}  // namespace detail

namespace {

constexpr int listen_backlog = 128;

std::expected<detail::UniqueFd, std::string> bind_loopback() {
  auto failure = [](int error) {
    return std::unexpected(fmt::format("file server bind: {}", detail::os_error_text(error)));
  };
  // SOCK_CLOEXEC keeps the listener from being inherited by programs started through exec.
  detail::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return failure(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;  // the system picks a free port
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return failure(errno);
  if (::listen(listener.get(), listen_backlog) != 0) return failure(errno);
  return listener;
}

std::expected<std::uint16_t, std::string> bound_port(int listener) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  // Because port 0 was bound, the real port is known only by asking the socket.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return std::unexpected(fmt::format("file server port: {}", detail::os_error_text(errno)));
  }
  return ntohs(address.sin_port);
}

std::string make_url(std::uint16_t port, std::string_view token) {
  return fmt::format("http://127.0.0.1:{}/{}", port, token);
}

}  // namespace

std::expected<FileServerState, std::string> start_file_server(ServerOptions options) {
  auto listener = bind_loopback();
  if (!listener) return std::unexpected(listener.error());
  const auto port = bound_port(listener->get());
  if (!port) return std::unexpected(port.error());

  // The state and the context share one registry, so tokens added through the state are seen by
  // the accept thread.
  FileServerState state{std::make_shared<TokenRegistry>(), *port};
  try {
    auto context = std::make_shared<detail::ServerContext>(state.registry, std::move(options));
    // Detaching lets the thread outlive this call; a failure to start a thread surfaces as
    // std::system_error, caught below.
    std::thread(detail::accept_loop, std::move(*listener), std::move(context)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(
        fmt::format("file server thread: {}", detail::os_error_text(error.code().value())));
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("file server thread: {}", error.what()));
  }
  return state;
}

std::expected<std::string, std::string> get_file_serve_url(const FileServerState& state,
                                                           std::string_view path) {
  // A path that already has a token gets the same URL again, with no new token drawn.
  if (auto token = state.registry->token_for(path)) return make_url(state.port, *token);
  for (;;) {
    auto token = detail::make_token();
    if (!token) return std::unexpected(fmt::format("file server token: {}", token.error()));
    // Another token for the same path may have come first; a clash with another path's token draws again.
    if (auto stored = state.registry->add(std::move(*token), std::string(path)))
      return make_url(state.port, *stored);
  }
}

}  // namespace zavo::server
