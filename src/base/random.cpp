/*
 * Draws uniform indices from a per-thread generator and fills buffers from getrandom, retrying
 * interruptions and partial fills.
 */
#include "base/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

#include "base/posix.hpp"

namespace zavo::base {

std::size_t random_index(std::size_t n) {
  // thread_local needs no lock, and each thread is seeded on its first use.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

std::expected<void, std::string> fill_secure_random(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const ssize_t got = ::getrandom(out.data(), out.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error_text(errno));
    }
    // Short fills continue with the remaining bytes.
    out = out.subspan(static_cast<std::size_t>(got));
  }
  return {};
}

}  // namespace zavo::base
