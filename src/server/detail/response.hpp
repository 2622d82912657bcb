#pragma once
// Response heads. Every one is the status line, the fixed cross-origin block, the kind's own lines and a
// blank line; nothing else is ever sent (no Date, no Server).
#include <cstdint>
#include <string>
#include <string_view>

namespace zavo::server::detail {

inline constexpr std::string_view cors_headers =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Range\r\n"
    "Access-Control-Expose-Headers: Content-Range, Content-Length, Accept-Ranges\r\n"
    "Connection: close\r\n";

std::string no_content_head();
std::string not_found_head();
std::string whole_file_head(std::uint64_t size);
std::string range_head(std::uint64_t first, std::uint64_t last, std::uint64_t size);
std::string not_satisfiable_head(std::uint64_t size);

}  // namespace zavo::server::detail
