// zavo-convert: runs one conversion the way the page would, printing every "conversion-progress" event as
// one JSON line on standard output, then the answer as {"answer": ...} or {"error": "..."}.
//
//   zavo-convert INPUT [-o OUTPUT] [--source EPSG] [--target EPSG] [--vertical EPSG] [--timings]
//
// --timings also writes each event's time since the start and its message to standard error.
// Exit status 0 on success, 1 when the conversion failed, 2 on a usage error.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "base/allocator.hpp"
#include "base/scratch_file.hpp"
#include "convert/commands.hpp"

namespace {

class PrintingSink : public zavo::events::EventSink {
 public:
  explicit PrintingSink(bool timings) : timings_(timings) {}
  std::expected<void, std::string> emit(std::string_view, const zavo::events::Payload& payload) override {
    std::lock_guard lock(mutex_);
    std::cout << payload.dump() << '\n' << std::flush;
    if (timings_) {
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      std::cerr << "[" << elapsed.count() << " s] " << payload["message"] << '\n';
    }
    return {};
  }

 private:
  std::mutex mutex_;
  bool timings_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int usage() {
  std::cerr << "usage: zavo-convert INPUT [-o OUTPUT] [--source EPSG] [--target EPSG] [--vertical EPSG] "
               "[--timings]\n";
  return 2;
}

std::optional<std::uint16_t> parse_code(std::string_view text) {
  std::uint16_t code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  zavo::base::limit_heap_arenas();
  // A termination signal waits for the few system calls that put an output in place, then ends the process.
  zavo::base::handle_termination_signals();
  std::optional<std::string> input, output;
  zavo::convert::CrsOptions crs;
  bool any_code = false;
  bool timings = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    if (arg == "--timings") {
      timings = true;
    } else if (arg == "-o" || arg == "--output") {
      auto v = value();
      if (!v) return usage();
      output = std::string(*v);
    } else if (arg == "--source" || arg == "--target" || arg == "--vertical") {
      auto v = value();
      auto code = v ? parse_code(*v) : std::nullopt;
      if (!code) return usage();
      (arg == "--source" ? crs.source_epsg : arg == "--target" ? crs.target_epsg : crs.vertical_epsg) = code;
      any_code = true;
    } else if (!input && !arg.starts_with("-")) {
      input = std::string(arg);
    } else {
      return usage();
    }
  }
  if (!input) return usage();

  zavo::events::AppHandle app(std::make_shared<PrintingSink>(timings));
  auto answer =
      zavo::convert::convert_file(app, *input, output, any_code ? std::optional(crs) : std::nullopt);
  zavo::events::Payload line = zavo::events::Payload::object();
  if (answer) {
    line["answer"] = *answer;
  } else {
    line["error"] = answer.error();
  }
  std::cout << line.dump() << '\n';
  return answer ? 0 : 1;
}
