/*
 * Maps the writing stage onto progress percents 15 through 95.
 */
#include "convert/shuffled_points.hpp"

namespace zavo::convert {

std::uint32_t writing_percent(std::uint64_t processed, std::uint64_t total) {
  return stage_percent(processed, total, 15, 80, 95);
}

}  // namespace zavo::convert
