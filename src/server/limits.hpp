#pragma once
#include <chrono>
#include <cstddef>

namespace zavo::server {

// Bounds that keep one misbehaving local client from tying up the server. The defaults are far beyond
// what a page's fetches need: browsers send heads of a few hundred bytes at once and open a handful of
// connections per host.
struct ServerLimits {
  std::size_t max_line_bytes = 16 * 1024;             // request line or one header line, line end included
  std::size_t max_header_lines = 100;                 // header lines before the blank line
  std::chrono::milliseconds request_timeout{30'000};  // from accept until the head has been read
  std::size_t max_connections = 256;                  // connections served at once
  std::chrono::milliseconds close_linger{2'000};      // waiting for the client's close after a response
  std::chrono::milliseconds send_timeout{30'000};     // a response the client takes no byte of for this long
                                                      // is cut off: stalled readers cannot hold every slot
};

}  // namespace zavo::server
