// zavo-classify: runs one classification the way the page would. REQUEST.json holds the value of the
// command's "input" argument. Every "classification-progress" event is printed as one JSON line on standard
// output, the job's diagnostic lines go to standard error, and the answer ends the output as
// {"answer": ...} or {"error": "..."}.
//
//   zavo-classify REQUEST.json
//
// Exit status 0 on success, 1 when the classification failed (a rejected request included), 2 on a usage
// error (no file, an unreadable file, text that is not JSON).
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "app/arguments.hpp"
#include "base/allocator.hpp"
#include "base/scratch_file.hpp"
#include "classify/commands.hpp"
#include "json/parse.hpp"

namespace {

class PrintingSink : public zavo::events::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, const zavo::events::Payload& payload) override {
    std::lock_guard lock(mutex_);
    std::cout << payload.dump() << '\n' << std::flush;
    return {};
  }

 private:
  std::mutex mutex_;
};

int usage(const std::string& why) {
  std::cerr << "zavo-classify: " << why << "\nusage: zavo-classify REQUEST.json\n";
  return 2;
}

int answer_line(const zavo::classify::Answer& answer) {
  zavo::events::Payload line = zavo::events::Payload::object();
  if (answer) {
    line["answer"] = *answer;
  } else {
    line["error"] = answer.error();
  }
  std::cout << line.dump() << '\n';
  return answer ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  zavo::base::limit_heap_arenas();
  // A termination signal waits for the few system calls that put an output in place, then ends the process.
  zavo::base::handle_termination_signals();
  if (argc != 2) return usage("one request file expected");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return usage(std::string("cannot read ") + argv[1]);
  std::string text;
  std::error_code no_size;
  text.resize(static_cast<std::size_t>(std::filesystem::file_size(argv[1], no_size)));
  if (no_size || !in.read(text.data(), static_cast<std::streamsize>(text.size())))
    return usage(std::string("cannot read ") + argv[1]);
  auto value = zavo::json::parse_external(text);
  std::string().swap(text);
  if (!value) return usage(std::string(argv[1]) + " is not JSON: " + value.error());

  // The request is the call's "input" argument, read under the commands' argument contract; as in the
  // application, the job runs without the JSON tree.
  zavo::app::CallPayload payload = zavo::json::Value{{"input", std::move(*value)}};
  const zavo::app::Arguments args("classify_from_model", payload);
  auto input = args.required<zavo::classify::ClassifyInput>("input", zavo::classify::read_classify_input);
  args.release_payload();
  if (!input) return answer_line(std::unexpected(input.error()));
  zavo::events::AppHandle app(std::make_shared<PrintingSink>());
  return answer_line(zavo::classify::classify_from_model(app, std::move(*input)));
}
