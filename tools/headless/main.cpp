// zavo-headless: the application without a window, driven as a page would drive it. One call per line on
// standard input:
//   {"id": N, "cmd": NAME, "args": PAYLOAD, "origin": ORIGIN}   ("bytes": [...] in place of "args" for a
//                                                                  raw-bytes payload)
// A missing origin is that of the page the window would show (the development server in development builds).
// One JSON line per answer, {"id": N, "ok": VALUE} or {"id": N, "err": TEXT} ({"id": N, "bytes": BASE64} for
// a binary answer, a file's contents), with the id exactly as it was written, and per event,
// {"event": NAME, "payload": VALUE}, in the order they happen. A line that is no call is answered at once
// with "malformed request line: {line}" (bytes that are not UTF-8 escaped as \xHH). At the end of the input
// the pending calls are waited for, then the exit status is 0. The framework commands that need no window
// are served as the desktop program serves them (application facts, paths, events, the file-system plugin
// in the directories XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME give); the others are not available. A set-up failure prints the hook's message on
// standard error and exits with status 101.
#include <iostream>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "app/application.hpp"
#include "app/framework.hpp"
#include "app/setup.hpp"
#include "app/wire.hpp"
#include "base/allocator.hpp"
#include "base/scratch_file.hpp"

namespace {

using zavo::events::Payload;
namespace app = zavo::app;

std::mutex output_mutex;

void print_line(const std::string& text) {
  std::lock_guard lock(output_mutex);
  std::cout << text << '\n' << std::flush;
}

class StdoutTransport : public app::Transport {
 public:
  std::expected<void, std::string> deliver_event(std::string_view event, const Payload& payload) override {
    Payload line = Payload::object();
    line["event"] = event;
    line["payload"] = payload;
    print_line(line.dump());
    return {};
  }
};

void send(const std::string& id, const app::Reply& reply) {
  print_line(app::reply_object(reply, id,
                               reply.kind == app::Reply::Kind::Binary ? '"' + app::base64(reply.bytes) + '"' : ""));
}

// Takes one request line; a line that is no call is answered with an error right away.
void take_line(app::Application& application, const std::string& text, const std::string& default_origin) {
  auto message = app::read_call_message(text);
  if (!message) {
    const char* what = message.error().kind == app::CallMessageError::Kind::BadBytes ? "malformed bytes payload: "
                                                                                  : "malformed request line: ";
    return send(message.error().id, app::serialise_answer("", std::unexpected(what + text)));
  }
  const std::string id = message->id;
  application.handle_call({message->command, std::move(message->payload),
                           app::Responder::serialising(message->command, [id](app::Reply r) { send(id, r); }),
                           message->origin.value_or(default_origin)});
}

}  // namespace

int main() {
  zavo::base::limit_heap_arenas();
  // A termination signal waits for the few system calls that put an output in place, then ends the process.
  zavo::base::handle_termination_signals();
  auto config = app::build_config(app::built_flavour());
  if (!config) {
    std::cerr << config.error() << '\n';
    return 101;
  }
  const std::string default_origin = app::Origin::of_url(config->base_url)->to_string();
  app::Application application(std::move(*config), std::make_shared<StdoutTransport>());
  const app::AppDirs dirs = app::AppDirs::from_environment();
  application.set_plugin_handler([&](app::Call& call) {
    if (!app::serve_framework_command(application, dirs, call))
      call.responder.reject(fmt::format("Command {} is not available in this application", call.command));
    return true;
  });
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
