#pragma once
// Reads one request head (request line, header lines, blank line) through a fixed buffer.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "server/limits.hpp"

namespace zavo::server::detail {

struct Request {
  std::optional<std::string> method;  // absent when the request line has no token
  std::string target;                 // second token without its leading "/" characters
  std::optional<std::string> range;   // value of the last Range line, trimmed
};

// Gives the next bytes of the stream into `out`; 0 at its end. Fails with a message.
using ByteSource = std::function<std::expected<std::size_t, std::string>(std::span<char> out)>;

inline constexpr std::size_t read_buffer_size = 8192;

class RequestReader {
 public:
  RequestReader(ByteSource source, const ServerLimits& limits);
  std::expected<Request, std::string> read();

 private:
  // One line up to and including its line feed, or up to the end of the stream (empty: nothing was left).
  std::expected<void, std::string> read_line(std::string& line, bool request_line);

  ByteSource source_;
  const ServerLimits& limits_;
  std::string buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace zavo::server::detail
