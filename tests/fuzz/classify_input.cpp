// The classification's "input" argument: JSON text, then the ClassifyInput record reader with its
// polylines, vertices and class codes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "classify/input.hpp"
#include "json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = zavo::json::parse_external({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  const auto& value = *parsed;
  auto input = zavo::classify::read_classify_input(value);
  if (!input && input.error().empty()) std::abort();
  return 0;
}
