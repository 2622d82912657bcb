/*
 * Builds every response head as text through the one helper head, which joins the status line, the
 * shared cross-origin block and the kind's own lines, then adds the blank line that ends the head.
 */
#include "server/detail/response.hpp"

#include <fmt/format.h>

namespace zavo::server::detail {

namespace {

std::string head(std::string_view status, std::string_view own_lines) {
  return fmt::format("HTTP/1.1 {}\r\n{}{}\r\n", status, cors_headers, own_lines);
}

}  // namespace

std::string no_content_head() {
  return head("204 No Content", "");
}

std::string not_found_head() {
  return head("404 Not Found", "");
}

std::string whole_file_head(std::uint64_t size) {
  return head("200 OK", fmt::format("Content-Type: application/octet-stream\r\n"
                                    "Content-Length: {}\r\n"
                                    "Accept-Ranges: bytes\r\n",
                                    size));
}

// Both ends are inclusive, so first 0, last 99 and size 1000 give Content-Length 100 and "bytes
// 0-99/1000".
std::string range_head(std::uint64_t first, std::uint64_t last, std::uint64_t size) {
  return head("206 Partial Content", fmt::format("Content-Type: application/octet-stream\r\n"
                                                 "Content-Length: {}\r\n"
                                                 "Content-Range: bytes {}-{}/{}\r\n"
                                                 "Accept-Ranges: bytes\r\n",
                                                 last - first + 1, first, last, size));
}

// The asterisk form gives the client the full size when none of the requested bytes can be sent.
std::string not_satisfiable_head(std::uint64_t size) {
  return head("416 Range Not Satisfiable", fmt::format("Content-Range: bytes */{}\r\n", size));
}

}  // namespace zavo::server::detail
