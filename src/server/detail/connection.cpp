#include "server/detail/connection.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <exception>
#include <limits>
#include <vector>

#include "server/detail/http_text.hpp"
#include "server/detail/request.hpp"
#include "server/detail/response.hpp"

namespace zavo::server::detail {

namespace {

using Clock = std::chrono::steady_clock;
using Result = std::expected<void, std::string>;

constexpr std::size_t whole_file_buffer_size = 8192;
constexpr std::size_t range_buffer_size = 65536;
constexpr std::size_t kernel_send_block = 1 << 20;
// A whole file is sent until its end, whatever size the head announced.
constexpr std::uint64_t whole_file_limit = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t linger_byte_budget = 1 << 20;

// Milliseconds left until `deadline`, rounded up, for poll().
int poll_timeout(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// The request head's bytes, each read bounded by what is left of the time allowed for the whole head.
ByteSource socket_source(int fd, Clock::time_point deadline, std::chrono::milliseconds allowed) {
  return [fd, deadline, allowed](std::span<char> out) -> std::expected<std::size_t, std::string> {
    for (;;) {
      if (Clock::now() >= deadline) {
        return std::unexpected(fmt::format("request not complete within {} ms", allowed.count()));
      }
      pollfd wait{fd, POLLIN, 0};
      const int ready = ::poll(&wait, 1, poll_timeout(deadline));
      if (ready < 0 && errno != EINTR) return std::unexpected(os_error_text(errno));
      if (ready <= 0) continue;
      const ssize_t got = ::recv(fd, out.data(), out.size(), 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR && errno != EAGAIN) return std::unexpected(os_error_text(errno));
    }
  };
}

// Sends the file from its position until `limit` bytes are out or the file ends (a short body, no
// failure). The kernel moves the bytes itself; files it cannot move so (nothing sent yet) are copied
// through a buffer of `copy_buffer_size` bytes instead.
Result send_body(int file, int socket, std::uint64_t limit, std::size_t copy_buffer_size) {
  std::uint64_t sent = 0;
  bool in_kernel = true;
  std::vector<char> buffer;
  while (sent < limit) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, kernel_send_block));
    if (in_kernel) {
      const ssize_t moved = ::sendfile(socket, file, nullptr, want);
      if (moved > 0) {
        sent += static_cast<std::uint64_t>(moved);
        continue;
      }
      if (moved == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(std::string(kSendStalled));
      if ((errno == EINVAL || errno == ENOSYS) && sent == 0) {
        in_kernel = false;
        buffer.resize(copy_buffer_size);
        continue;
      }
      return std::unexpected(os_error_text(errno));
    }
    auto got = read_some(file, std::span<char>(buffer.data(), std::min(want, buffer.size())));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return {};
    if (auto written = send_all(socket, std::string_view(buffer.data(), *got)); !written) return written;
    sent += *got;
  }
  return {};
}

// Only regular files are served: a FIFO, a device or a directory has no size to announce and may never end
// (/dev/zero) or never start. O_NONBLOCK keeps a FIFO without writer from hanging the open itself.
UniqueFd open_for_reading(const std::string& path) {
  if (path.find('\0') != std::string::npos) return {};  // no file system path holds a NUL
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file) return file;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

Result serve_file(const Request& request, int socket, int file) {
  struct stat info {};
  if (::fstat(file, &info) != 0) return std::unexpected(os_error_text(errno));
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
  const bool with_body = request.method != "HEAD";

  constexpr std::string_view unit = "bytes=";
  if (!request.range || !request.range->starts_with(unit)) {
    if (auto sent = send_all(socket, whole_file_head(size), with_body); !sent) return sent;
    return with_body ? send_body(file, socket, whole_file_limit, whole_file_buffer_size) : Result{};
  }
  const auto range = resolve_range(std::string_view(*request.range).substr(unit.size()), size);
  if (!range) return send_all(socket, not_satisfiable_head(size));
  if (::lseek(file, static_cast<off_t>(range->first), SEEK_SET) < 0)
    return std::unexpected(os_error_text(errno));
  if (auto sent = send_all(socket, range_head(range->first, range->last, size), with_body); !sent)
    return sent;
  return with_body ? send_body(file, socket, range->length(), range_buffer_size) : Result{};
}

Result respond(const Request& request, int socket, const TokenRegistry& registry) {
  if (request.method == "OPTIONS") return send_all(socket, no_content_head());
  const auto path = registry.path_for(request.target);
  if (!path) return send_all(socket, not_found_head());
  const UniqueFd file = open_for_reading(*path);
  if (!file) return send_all(socket, not_found_head());
  return serve_file(request, socket, file.get());
}

// Ends our side, then waits briefly for the client's close: closing with unread request bytes (a body the
// server never reads) would reset the connection and could destroy the response before it is read.
void linger_close(int socket, std::chrono::milliseconds linger) {
  if (::shutdown(socket, SHUT_WR) != 0) return;
  const auto deadline = Clock::now() + linger;
  std::vector<char> sink(read_buffer_size);
  std::size_t drained = 0;
  while (drained < linger_byte_budget) {
    pollfd wait{socket, POLLIN, 0};
    const int ready = ::poll(&wait, 1, poll_timeout(deadline));
    if (ready == 0) return;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t got = ::recv(socket, sink.data(), sink.size(), 0);
    if (got == 0 || (got < 0 && errno != EINTR)) return;
    if (got > 0) drained += static_cast<std::size_t>(got);
  }
}

Result serve(Connection& connection) {
  ServerContext& context = connection.context();
  const auto allowed = context.limits.request_timeout;
  RequestReader reader(socket_source(connection.fd(), Clock::now() + allowed, allowed), context.limits);
  auto request = reader.read();
  if (!connection.keep()) {
    return std::unexpected(std::string("connection dropped: too many connections at once"));
  }
  if (!request) return std::unexpected(request.error());
  // A client that stops taking bytes would hold its slot for as long as it stays connected: a send that
  // moves nothing for send_timeout ends the response.
  const auto send_ms = context.limits.send_timeout.count();
  const timeval send_limit{static_cast<time_t>(send_ms / 1000),
                           static_cast<suseconds_t>(send_ms % 1000 * 1000)};
  ::setsockopt(connection.fd(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
  if (auto sent = respond(*request, connection.fd(), *context.registry); !sent) {
    if (sent.error() == kSendStalled)
      return std::unexpected(fmt::format("response not taken within {} ms", send_ms));
    return sent;
  }
  connection.allow_drop();  // the response is out: from here on it may make room for others
  linger_close(connection.fd(), context.limits.close_linger);
  return {};
}

}  // namespace

Connection::Connection(UniqueFd socket, std::uint64_t ticket, std::shared_ptr<ServerContext> context)
    : socket_(std::move(socket)), ticket_(ticket), context_(std::move(context)) {}

bool Connection::keep() {
  if (droppable_) {
    droppable_ = false;
    dropped_ = !context_->slots.keep(ticket_);
  }
  return !dropped_;
}

void Connection::allow_drop() {
  if (droppable_ || dropped_) return;
  droppable_ = true;
  context_->slots.allow_drop(ticket_, socket_.get());
}

Connection::~Connection() {
  if (!context_) return;
  keep();  // before the close: a dropping thread may still shut this descriptor down
  socket_.reset();
  context_->slots.release(dropped_);
}

void handle_connection(Connection connection) noexcept {
  // sendfile has no MSG_NOSIGNAL: a client gone mid-body must give EPIPE, not end the process. Blocked on
  // this thread only; a SIGPIPE left pending here vanishes with the thread.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  try {
    if (auto served = serve(connection); !served) connection.context().log(served.error());
  } catch (const std::exception& error) {
    connection.context().log(error.what());
  } catch (...) {
    connection.context().log("unknown failure");
  }
}

}  // namespace zavo::server::detail
