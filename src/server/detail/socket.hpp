#pragma once
// Socket and file helpers of the server: writes that finish or fail, reads that retry.
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/posix.hpp"

namespace zavo::server::detail {

using base::os_error_text;
using base::UniqueFd;

// The error of a send that moved no byte within the socket's send time-out (SO_SNDTIMEO).
inline constexpr std::string_view kSendStalled = "send stalled";

// Writes every byte to the socket, retrying partial writes; never raises SIGPIPE. `more` tells the kernel
// that further bytes follow at once, so a head and the start of its body leave in one segment.
std::expected<void, std::string> send_all(int socket, std::string_view bytes, bool more = false);

// Reads up to out.size() bytes from a file; 0 at its end.
std::expected<std::size_t, std::string> read_some(int fd, std::span<char> out);

}  // namespace zavo::server::detail
