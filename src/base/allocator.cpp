/*
 * Applies heap settings only under glibc and compiles to nothing elsewhere; also advises huge
 * pages for the aligned middle of a buffer.
 */
#include "base/allocator.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zavo::base {

void limit_heap_arenas() {
#if defined(__GLIBC__)
  // hardware_concurrency may report 0, so at least one arena is kept.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  mallopt(M_ARENA_MAX, static_cast<int>(cores));
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  // Rounds the start up and the end down to 2 MiB boundaries; a buffer holding no whole aligned
  // page gets no advice.
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace zavo::base
