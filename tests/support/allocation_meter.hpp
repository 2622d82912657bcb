#pragma once
// Counts the bytes a test binary holds on the heap, to check that work on a small file stays small.
// Replaces the global operator new and delete: include this header in exactly one source file of a test
// executable. Under AddressSanitizer, whose own operator new shared libraries bind to, nothing is replaced
// and every meter reads 0.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace zavo::test::detail {
inline std::atomic<std::size_t> heap_live{0};
inline std::atomic<std::size_t> heap_peak{0};

inline void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t live = heap_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (live > peak && !heap_peak.compare_exchange_weak(peak, live)) {
  }
  return p;
}
inline void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  heap_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace zavo::test::detail

#if !defined(__SANITIZE_ADDRESS__)
void* operator new(std::size_t n) {
  return zavo::test::detail::counted_alloc(n);
}
void* operator new[](std::size_t n) {
  return zavo::test::detail::counted_alloc(n);
}
void operator delete(void* p) noexcept {
  zavo::test::detail::counted_free(p);
}
void operator delete[](void* p) noexcept {
  zavo::test::detail::counted_free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  zavo::test::detail::counted_free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  zavo::test::detail::counted_free(p);
}
#endif

namespace zavo::test {

// The most heap a piece of work held beyond what was held when the meter started.
class AllocationMeter {
 public:
  AllocationMeter() : start_(detail::heap_live.load()) { detail::heap_peak.store(start_); }
  std::size_t peak_bytes() const { return detail::heap_peak.load() - start_; }

 private:
  std::size_t start_;
};

}  // namespace zavo::test
