#include "server/detail/accept_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "server/detail/connection.hpp"

namespace zavo::server::detail {

namespace {

// Out of descriptors or kernel memory: the pending connection stays queued and accept would fail again at
// once, so pause instead of spinning.
bool is_resource_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void accept_one(int listener, const std::shared_ptr<ServerContext>& context) {
  sockaddr_storage peer{};
  socklen_t peer_length = sizeof peer;
  UniqueFd socket(::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
  if (!socket) {
    if (is_resource_shortage(errno)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return;
  }
  if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) return;
  // Heads and short ranges leave at once instead of waiting for the client's delayed acknowledgement.
  const int on = 1;
  ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  const std::uint64_t ticket = context->slots.admit(socket.get());
  Connection connection(std::move(socket), ticket, context);
  // If the thread cannot start, the connection is closed and its slot freed as the callable is destroyed.
  std::thread(handle_connection, std::move(connection)).detach();
}

}  // namespace

void accept_loop(UniqueFd listener, std::shared_ptr<ServerContext> context) noexcept {
  for (;;) {
    try {
      accept_one(listener.get(), context);
    } catch (...) {
      // A connection that cannot be set up (no thread, no memory) is closed; the server goes on.
    }
  }
}

}  // namespace zavo::server::detail
