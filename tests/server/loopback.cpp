/*
 * Test helpers that talk to the file server over real loopback TCP. A Client owns one socket: it
 * connects within 10 s, sends all its bytes, and reads until the server closes or a deadline
 * passes. exchange builds one request per connection on top of Client. split_response cuts a reply
 * at its blank line. LogCapture collects the server's log lines under a mutex and lets tests wait
 * for a given line, and TestServer starts a server whose log goes to such a capture.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace zavo::server::test {

Client::Client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // If the socket call fails, fd_ stays at -1, which connected() reports as false.
  if (fd_ < 0) return;
  // Connect without blocking, so that a server that stops accepting fails the test instead of hanging it.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  bool connected = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // EINPROGRESS means the connect is still going on. It has succeeded once the socket becomes
  // writable within 10 s and SO_ERROR then reads 0.
  if (!connected && errno == EINPROGRESS) {
    pollfd wait{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::poll(&wait, 1, 10'000) == 1 &&
                ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::fcntl(fd_, F_SETFL, flags);
  if (!connected) ::close(std::exchange(fd_, -1));
}

Client::Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Client::~Client() {
  if (fd_ >= 0) ::close(fd_);
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process. Partial sends repeat until every byte is out.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

void Client::close_sending() {
  ::shutdown(fd_, SHUT_WR);
}

std::string Client::read_all(std::chrono::milliseconds timeout, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string bytes;
  char buffer[65536];
  if (closed) *closed = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each pass, so the timeout bounds the whole call rather than
    // each read.
    if (left.count() <= 0) return bytes;
    pollfd wait{fd_, POLLIN, 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return bytes;
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // An orderly close (0) and an error such as a reset both count as closed. A timeout returns
    // with closed still false.
    if (got <= 0) {
      if (closed) *closed = true;
      return bytes;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

bool Client::closed_by_server(std::chrono::milliseconds timeout) {
  bool closed = false;
  read_all(timeout, &closed);
  return closed;
}

std::string exchange(std::uint16_t port, std::string_view request) {
  Client client(port);
  // A failed connect or send yields an empty string, the same as a server that answered nothing.
  if (!client.connected() || !client.send(request)) return {};
  return client.read_all();
}

Response split_response(const std::string& bytes) {
  Response response;
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    response.head = bytes;
    return response;
  }
  // The head keeps the last header's CR LF and drops the blank line, and the body starts right
  // after the four-byte separator. With no blank line, all bytes form the head and complete stays
  // false.
  response.head = bytes.substr(0, end + 2);
  response.body = bytes.substr(end + 4);
  response.complete = true;
  return response;
}

void LogCapture::add(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Waiters are notified after the lock is released, so they can take it at once.
  logged_.notify_all();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::wait_for(std::string_view line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate scans every line collected so far, so a line logged before the call also
  // satisfies it.
  return logged_.wait_for(lock, timeout, [&] {
    for (const auto& logged : lines_) {
      if (logged == line) return true;
    }
    return false;
  });
}

bool LogCapture::wait_for_prefix(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] {
    for (const auto& logged : lines_) {
      if (logged.starts_with(prefix)) return true;
    }
    return false;
  });
}

TestServer::TestServer(ServerLimits limits) {
  // The callback holds its own copy of the shared pointer, so the capture lives as long as the
  // server keeps the callback.
  auto started = start_file_server({limits, [capture = log](std::string_view line) { capture->add(line); }});
  // Throwing here makes the test that owns the server fail at construction.
  if (!started) throw std::runtime_error(started.error());
  state = *started;
}

std::string TestServer::url_for(const std::string& path) const {
  auto url = get_file_serve_url(state, path);
  if (!url) throw std::runtime_error(url.error());
  return *url;
}

std::string TestServer::token_for(const std::string& path) const {
  const std::string url = url_for(path);
  // For a URL ending in /abc this returns abc. If there were no slash, npos + 1 wraps to 0 and the
  // whole URL is returned.
  return url.substr(url.rfind('/') + 1);
}

// Reads tokens until "VmRSS:" and returns the number after it, which is in KiB. It returns 0 if
// that line is absent.
std::size_t resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

}  // namespace zavo::server::test
