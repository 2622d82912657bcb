/*
 * Low-level I/O loops of the server: send_all pushes a whole buffer through repeated send calls,
 * and read_some retries a file read until it gives bytes, end of file or an error other than an
 * interruption.
 */
#include "server/detail/socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zavo::server::detail {

std::expected<void, std::string> send_all(int socket, std::string_view bytes, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      // With SO_SNDTIMEO set, EAGAIN means the time-out passed with no byte moved, reported as
      // kSendStalled.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string(kSendStalled));
      return std::unexpected(os_error_text(errno));
    }
    if (sent == 0) return std::unexpected(std::string("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return {};
}

std::expected<std::size_t, std::string> read_some(int fd, std::span<char> out) {
  for (;;) {
    ssize_t got = ::read(fd, out.data(), out.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::unexpected(os_error_text(errno));
  }
}

}  // namespace zavo::server::detail
