#include "server/detail/token.hpp"

#include <array>
#include <cstdint>

#include "base/random.hpp"

namespace zavo::server::detail {

namespace {

constexpr unsigned letter_count = 26;
// Bytes at or above this would favour the first letters (256 is no multiple of 26): they are drawn again.
constexpr unsigned unbiased_limit = 256 / letter_count * letter_count;

}  // namespace

std::expected<std::string, std::string> make_token() {
  std::string token;
  token.reserve(token_length);
  std::array<std::uint8_t, 64> pool{};
  while (token.size() < token_length) {
    if (auto filled = base::fill_secure_random(pool); !filled) return std::unexpected(filled.error());
    for (std::uint8_t byte : pool) {
      if (byte >= unbiased_limit) continue;
      token.push_back(static_cast<char>('a' + byte % letter_count));
      if (token.size() == token_length) break;
    }
  }
  return token;
}

}  // namespace zavo::server::detail
