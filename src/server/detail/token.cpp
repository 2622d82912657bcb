#include "server/detail/token.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "server/detail/socket.hpp"

namespace zavo::server::detail {

namespace {

constexpr unsigned letter_count = 26;
// Bytes at or above this would favour the first letters (256 is no multiple of 26): they are drawn again.
constexpr unsigned unbiased_limit = 256 / letter_count * letter_count;

std::expected<void, std::string> fill_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> make_token() {
  std::string token;
  token.reserve(token_length);
  std::array<std::uint8_t, 64> pool{};
  while (token.size() < token_length) {
    if (auto filled = fill_random(pool); !filled) return std::unexpected(filled.error());
    for (std::uint8_t byte : pool) {
      if (byte >= unbiased_limit) continue;
      token.push_back(static_cast<char>('a' + byte % letter_count));
      if (token.size() == token_length) break;
    }
  }
  return token;
}

}  // namespace zavo::server::detail
