#pragma once
// Small POSIX helpers: an owning descriptor, the system's error text, writes that finish or fail.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zavo::server::detail {

// "{strerror(code)} (os error {code})", the form every system failure is reported in.
std::string os_error_text(int code);

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The error of a send that moved no byte within the socket's send time-out (SO_SNDTIMEO).
inline constexpr std::string_view kSendStalled = "send stalled";

// Writes every byte to the socket, retrying partial writes; never raises SIGPIPE. `more` tells the kernel
// that further bytes follow at once, so a head and the start of its body leave in one segment.
std::expected<void, std::string> send_all(int socket, std::string_view bytes, bool more = false);

// Reads up to out.size() bytes from a file; 0 at its end.
std::expected<std::size_t, std::string> read_some(int fd, std::span<char> out);

}  // namespace zavo::server::detail
