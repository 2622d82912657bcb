// The bridge between the page and the application: script messages in, answers and events out.
#include <fmt/format.h>

#include "shell/bridge_scripts.hpp"
#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

using events::Payload;

// The web view's top document origin, if it is one of the admitted pages.
bool top_frame_admitted(const Shell& shell) {
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (uri == nullptr) return false;
  const auto origin = app::Origin::of_url(uri);
  return origin && shell.app->config().origins.admits(origin->to_string());
}

class BridgeTransport : public app::Transport {
 public:
  explicit BridgeTransport(Shell& shell) : shell_(shell) {}

  std::expected<void, std::string> deliver_event(std::string_view event, const Payload& payload) override {
    Payload message = Payload::object();
    message["event"] = event;
    message["payload"] = payload;
    // The message as a script string literal: JSON text is one.
    std::string script = "window.__zavoEvent(" + Payload(message.dump()).dump() + ")";
    on_ui_thread([&shell = shell_, script = std::move(script)] {
      if (shell.view == nullptr || !top_frame_admitted(shell)) return;
      webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), kIsolatedWorld,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }

 private:
  Shell& shell_;
};

// Sends `text` as the reply to a script message, on the UI thread, and lets the reply go.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string text) {
  on_ui_thread([reply, context, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

std::string reply_text(const app::Answer& answer) {
  Payload reply = Payload::object();
  if (answer) {
    reply["ok"] = *answer;
  } else {
    reply["err"] = answer.error();
  }
  return reply.dump();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  char* raw = jsc_value_to_string(value);
  json::Value message = json::parse(raw != nullptr ? raw : "");
  g_free(raw);
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string() || !message.contains("origin") ||
      !message["origin"].is_string()) {
    send_reply(reply, context, reply_text(std::unexpected(std::string("malformed call"))));
    return TRUE;
  }
  app::CallPayload payload = json::Value::object();
  if (message.contains("bytes") && message["bytes"].is_array()) {
    app::Bytes bytes;
    for (const auto& b : message["bytes"]) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        send_reply(reply, context, reply_text(std::unexpected(std::string("malformed call"))));
        return TRUE;
      }
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    payload = std::move(bytes);
  } else if (message.contains("args")) {
    payload = std::move(message["args"]);  // not copied: a request may be hundreds of megabytes
  }
  const std::string command = message["cmd"].get<std::string>();
  app::Responder responder(command, [reply, context](app::Answer answer) { send_reply(reply, context, reply_text(answer)); });
  shell.app->handle_call({command, std::move(payload), std::move(responder), message["origin"].get<std::string>()});
  return TRUE;
}

}  // namespace

void on_ui_thread(std::function<void()> work) {
  auto* task = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void install_bridge(Shell& shell, WebKitUserContentManager* content) {
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* native = webkit_user_script_new_for_world(kIsolatedScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              kIsolatedWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, native);
  webkit_user_script_unref(page);
  webkit_user_script_unref(native);
  g_signal_connect(content, "script-message-with-reply-received::zavo", G_CALLBACK(on_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "zavo", kIsolatedWorld);
}

std::shared_ptr<app::Transport> make_transport(Shell& shell) {
  return std::make_shared<BridgeTransport>(shell);
}

}  // namespace zavo::shell
