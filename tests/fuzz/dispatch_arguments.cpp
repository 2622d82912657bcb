// The commands' argument contract: a call's payload (JSON text, or raw bytes when the input starts with
// 'B'), read for every command the way the command handler reads it, in the handler's order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/arguments.hpp"
#include "classify/input.hpp"
#include "convert/progress.hpp"

namespace {

using zavo::app::Arguments;

template <class Result>
bool check(const Result& r) {
  if (!r && r.error().empty()) std::abort();
  return r.has_value();
}

void read_all(const zavo::app::CallPayload& payload) {
  namespace json = zavo::json;
  {
    Arguments args("convert_file", payload);
    check(args.required<std::string>("inputPath", json::read_string)) &&
        check(args.optional<std::string>("outputPath", json::read_string)) &&
        check(args.optional<zavo::convert::CrsOptions>("crs", zavo::convert::read_crs_options));
  }
  for (const char* command : {"cancel_conversion", "cancel_classification"})
    check(Arguments(command, payload).required<std::string>("inputPath", json::read_string));
  for (const char* command : {"validate_file", "get_file_serve_url"})
    check(Arguments(command, payload).required<std::string>("path", json::read_string));
  check(Arguments("validate_epsg", payload).required<std::uint16_t>("code", json::read_u16));
  check(Arguments("classify_from_model", payload)
            .required<zavo::classify::ClassifyInput>("input", zavo::classify::read_classify_input));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'B') {
    read_all(zavo::app::Bytes(data + 1, data + size));
    return 0;
  }
  auto value = zavo::json::parse({reinterpret_cast<const char*>(data), size});
  if (value.is_discarded()) return 0;
  read_all(std::move(value));
  return 0;
}
