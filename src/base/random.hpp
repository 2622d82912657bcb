#pragma once
// Random choices: uniform indices that need no cryptographic strength, and the system's secure random bytes
// for secrets (tokens).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace zavo::base {

// A uniform index in [0, n) for n >= 1, from a generator seeded once per thread from the system's entropy,
// so that runs are not reproducible.
std::size_t random_index(std::size_t n);

// Fills `out` from the system's cryptographically secure source (getrandom(2)); fails with its error text.
std::expected<void, std::string> fill_secure_random(std::span<std::uint8_t> out);

}  // namespace zavo::base
