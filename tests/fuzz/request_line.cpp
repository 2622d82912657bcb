// The headless driver's request line and the answer's way back, the malformed-line failure (which echoes the
// line) included.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "way_back.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = zavo::app::read_call_message(text);
  if (!call) {
    fuzz::send_back(std::unexpected("malformed request line: " + std::string(text)), call.error().id);
    return 0;
  }
  fuzz::answer_call(*call);
  return 0;
}
