/*
 * Computes the worker count: the requested number, or the hardware threads for 0, capped at the
 * job count, and at least one.
 */
#include "base/ordered_pool.hpp"

#include <algorithm>

namespace zavo::base {

unsigned worker_count(unsigned requested, std::size_t tasks) {
  unsigned n = requested != 0 ? requested : std::thread::hardware_concurrency();
  if (tasks < n) n = static_cast<unsigned>(tasks);
  return std::max(n, 1u);
}

}  // namespace zavo::base
