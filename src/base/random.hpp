#pragma once
// Random choices that need no cryptographic strength.
#include <cstddef>

namespace zavo::base {

// A uniform index in [0, n) for n >= 1, from a generator seeded once per thread from the system's entropy,
// so that runs are not reproducible.
std::size_t random_index(std::size_t n);

// Asks the system to back a large buffer with huge pages: random access over it then misses the TLB less.
void advise_huge_pages(void* data, std::size_t bytes);

}  // namespace zavo::base
