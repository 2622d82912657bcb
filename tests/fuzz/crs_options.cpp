// The conversion's "crs" argument: JSON text, then the CrsOptions record reader with its messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "convert/progress.hpp"
#include "json/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = zavo::json::parse_external({reinterpret_cast<const char*>(data), size});
  if (!parsed) return 0;
  const auto& value = *parsed;
  auto options = zavo::convert::read_crs_options(value);
  if (!options && options.error().empty()) std::abort();
  return 0;
}
