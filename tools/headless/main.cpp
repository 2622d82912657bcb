// zavo-headless: the application without a window, driven as a page would drive it. One call per line on
// standard input:
//   {"id": N, "cmd": NAME, "args": PAYLOAD, "origin": ORIGIN}   ("bytes": [...] in place of "args" for a
//                                                                  raw-bytes payload)
// A missing origin is that of the page the window would show (the development server in development builds).
// One JSON line per answer, {"id": N, "ok": VALUE} or {"id": N, "err": TEXT}, and per event,
// {"event": NAME, "payload": VALUE}, in the order they happen. At the end of the input the pending calls are
// waited for, then the exit status is 0. A set-up failure prints the hook's message on standard error and
// exits with status 101.
#include <iostream>
#include <mutex>
#include <string>

#include "base/allocator.hpp"
#include "app/application.hpp"
#include "app/setup.hpp"

namespace {

using zavo::events::Payload;
namespace app = zavo::app;

std::mutex output_mutex;

void print_line(const Payload& line) {
  const std::string text = line.dump();
  std::lock_guard lock(output_mutex);
  std::cout << text << '\n' << std::flush;
}

class StdoutTransport : public app::Transport {
 public:
  std::expected<void, std::string> deliver_event(std::string_view event, const Payload& payload) override {
    Payload line = Payload::object();
    line["event"] = event;
    line["payload"] = payload;
    print_line(line);
    return {};
  }
};

void answer(const Payload& id, const app::Answer& answer) {
  Payload line = Payload::object();
  line["id"] = id;
  if (answer) {
    line["ok"] = *answer;
  } else {
    line["err"] = answer.error();
  }
  print_line(line);
}

// Takes one request line; a line that is no request is answered with an error right away.
void take_line(app::Application& application, const std::string& text, const std::string& default_origin) {
  auto line = zavo::json::parse(text);
  const Payload id = line.is_object() && line.contains("id") ? Payload(line["id"]) : Payload(nullptr);
  if (!line.is_object() || !line.contains("cmd") || !line["cmd"].is_string()) {
    return answer(id, std::unexpected(std::string("malformed request line: ") + text));
  }
  app::CallPayload payload = zavo::json::Value::object();
  if (line.contains("bytes")) {
    app::Bytes bytes;
    for (const auto& b : line["bytes"]) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
        return answer(id, std::unexpected(std::string("malformed bytes payload: ") + text));
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    payload = std::move(bytes);
  } else if (line.contains("args")) {
    payload = std::move(line["args"]);  // not copied: a request may be hundreds of megabytes
  }
  const std::string origin = line.contains("origin") && line["origin"].is_string() ? line["origin"].get<std::string>()
                                                                                   : default_origin;
  const std::string command = line["cmd"].get<std::string>();
  application.handle_call({command, std::move(payload), app::Responder(command, [id](app::Answer a) { answer(id, a); }),
                           origin});
}

}  // namespace

int main() {
  zavo::base::limit_heap_arenas();
  auto config = app::build_config(app::built_flavour());
  if (!config) {
    std::cerr << config.error() << '\n';
    return 101;
  }
  const std::string default_origin = app::Origin::of_url(config->base_url)->to_string();
  app::Application application(std::move(*config), std::make_shared<StdoutTransport>());
  if (auto ready = application.setup(app::start_file_server); !ready) {
    std::cerr << ready.error() << '\n';
    return 101;
  }
  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    take_line(application, text, default_origin);
  }
  application.runtime().wait_idle();
  return 0;
}
