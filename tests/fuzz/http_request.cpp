// The file server's request reader over an input stream, then the byte range of each request resolved
// against a few file sizes. Input: the stream's piece size and the line limit, then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "server/detail/http_text.hpp"
#include "server/detail/request.hpp"

namespace {

using namespace zavo::server;

void check_range(std::string_view range) {
  constexpr std::string_view unit = "bytes=";
  if (!range.starts_with(unit)) return;
  range.remove_prefix(unit.size());
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
    const auto resolved = detail::resolve_range(range, size);
    if (resolved && (resolved->first > resolved->last || resolved->last >= size)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  ServerLimits limits;
  limits.max_line_bytes = 16 + std::size_t{data[1]} * 72;  // up to the real limit's size
  limits.max_header_lines = 1 + data[1] % 100;
  const std::string stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::size_t offset = 0;
  detail::RequestReader reader(
      [&](std::span<char> out) -> std::expected<std::size_t, std::string> {
        const std::size_t n = std::min({piece, out.size(), stream.size() - offset});
        std::copy_n(stream.data() + offset, n, out.data());
        offset += n;
        return n;
      },
      limits);
  // One request per connection in the server; reading on shows what the reader keeps between heads.
  for (int i = 0; i < 64; ++i) {
    auto request = reader.read();
    if (!request || !request->method) break;
    if (request->range) check_range(*request->range);
  }
  return 0;
}
