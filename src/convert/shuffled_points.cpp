#include "convert/shuffled_points.hpp"

namespace zavo::convert {

std::size_t random_index(std::size_t n) {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

std::uint32_t writing_percent(std::uint64_t processed, std::uint64_t total) {
  return stage_percent(processed, total, 15, 80, 95);
}

}  // namespace zavo::convert
