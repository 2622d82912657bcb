#pragma once
// Test clients over real loopback sockets, each read bounded in time so that every test ends by itself.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/file_server.hpp"

namespace zavo::server::test {

using namespace std::chrono_literals;

// An open client socket; closed on destruction.
class Client {
 public:
  explicit Client(std::uint16_t port);
  Client(Client&& other) noexcept;
  Client& operator=(Client&&) = delete;
  ~Client();

  bool connected() const { return fd_ >= 0; }
  int fd_for_test() const { return fd_; }
  // False when the server no longer takes bytes.
  bool send(std::string_view bytes);
  void close_sending();
  // Everything until the server closes (or `timeout` passes), and whether it closed.
  std::string read_all(std::chrono::milliseconds timeout = 10s, bool* closed = nullptr);
  // True when the server closed or reset the connection within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

// Sends one request and answers every byte of the response.
std::string exchange(std::uint16_t port, std::string_view request);

struct Response {
  std::string head;  // status line and header lines, each ended by CR LF, without the blank line
  std::string body;
  bool complete = false;  // a blank line ended the head
};
Response split_response(const std::string& bytes);

// Collects the server's diagnostic lines.
class LogCapture {
 public:
  void add(std::string_view line);
  std::vector<std::string> lines() const;
  // Waits until a line equal to `line` has been logged.
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_prefix(std::string_view prefix, std::chrono::milliseconds timeout = 10s) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::vector<std::string> lines_;
};

// A running server with its own log capture.
struct TestServer {
  explicit TestServer(ServerLimits limits = {});
  std::string url_for(const std::string& path) const;
  std::string token_for(const std::string& path) const;  // the URL's last segment

  // Shared with the server, which has no stop and may log after the test body ends.
  std::shared_ptr<LogCapture> log = std::make_shared<LogCapture>();
  FileServerState state;
};

// Resident memory of this process in KiB.
std::size_t resident_kib();

}  // namespace zavo::server::test
