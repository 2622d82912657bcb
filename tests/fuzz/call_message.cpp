// The desktop bridge's call message, as the page's isolated script sends it, and the answer's way back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config.hpp"
#include "way_back.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zavo::app::AppConfig config = *zavo::app::build_config({false, "https://app.zavo.example/"});
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = zavo::app::read_call_message(text);
  if (!call || !call->origin) {
    fuzz::send_back(std::unexpected(std::string("malformed call")), "");
    return 0;
  }
  (void)config.origins.admits(*call->origin);
  call->id.clear();  // the bridge's replies carry no id: the page's script keeps it
  fuzz::answer_call(*call);
  return 0;
}
