#pragma once
#include <cstddef>
#include <expected>
#include <string>

namespace zavo::server::detail {

inline constexpr std::size_t token_length = 24;

// 24 letters "a" to "z", each uniform, from the kernel's CSPRNG. Fails only when the kernel cannot give
// random bytes, with the system's error text.
std::expected<std::string, std::string> make_token();

}  // namespace zavo::server::detail
