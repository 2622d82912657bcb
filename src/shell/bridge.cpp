// The bridge between the page and the application: script messages in, answers and events out.
#include <fmt/format.h>

#include "app/wire.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

using events::Payload;

// The origin of the web view's top document address, if it is one of the admitted pages. The document itself
// may still have an opaque origin (a sandboxing policy): the isolated script compares before it hands over.
std::optional<std::string> admitted_top_origin(const Shell& shell) {
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (uri == nullptr) return std::nullopt;
  const auto origin = app::Origin::of_url(uri);
  if (!origin || !shell.app->config().origins.admits(origin->to_string())) return std::nullopt;
  return origin->to_string();
}

// JSON text that any bytes can be written as: text that is not UTF-8 gets replacement characters.
std::string json_text(const Payload& value) {
  return value.dump(-1, ' ', false, Payload::error_handler_t::replace);
}

class BridgeTransport : public app::Transport {
 public:
  explicit BridgeTransport(Shell& shell) : shell_(shell) {}

  // To the top document, with the listeners it registered for this event; nothing when it has none.
  std::expected<void, std::string> deliver_event(std::string_view event, const Payload& payload) override {
    on_ui_thread([&shell = shell_, event = std::string(event), payload] {
      if (shell.view == nullptr) return;
      const auto origin = admitted_top_origin(shell);
      if (!origin) return;
      const auto listeners = shell.app->page_listeners().of(event);
      if (listeners.empty()) return;
      Payload message = Payload::object();
      message["event"] = event;
      message["payload"] = payload;
      Payload& to = message["listeners"] = Payload::array();
      for (const auto& listener : listeners) to.push_back(Payload::array({listener.id, listener.handler}));
      // Each argument as a script string literal: JSON text is one.
      const std::string script =
          "window.__zavoEvent(" + json_text(json_text(message)) + ", " + json_text(*origin) + ")";
      webkit_web_view_evaluate_javascript(shell.view, script.c_str(), static_cast<gssize>(script.size()), kIsolatedWorld,
                                          nullptr, nullptr, nullptr, nullptr);
    });
    return {};
  }

 private:
  Shell& shell_;
};

// Sends the reply to a script message, on the UI thread, and lets the reply go. Bytes that fit in one piece
// go in the reply itself, as base64 text (a line of a text file read line by line: one round trip, not two);
// larger ones wait for the page to fetch them, and the reply gives their token and length.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, app::Reply answer) {
  on_ui_thread([reply, context, answer = std::make_shared<app::Reply>(std::move(answer))] {
    std::string text;
    if (answer->kind != app::Reply::Kind::Binary) {
      text = app::reply_object(*answer, "");
    } else if (answer->bytes.size() <= answer_piece_size()) {
      text = app::reply_object(*answer, "", Payload{{"inline", app::base64(answer->bytes)}}.dump());
    } else if (const std::size_t length = answer->bytes.size(); auto token = hold_answer_bytes(std::move(answer->bytes))) {
      text = app::reply_object(*answer, "", Payload{{"token", *token}, {"length", length}, {"piece", answer_piece_size()}}.dump());
    } else {
      text = app::reply_object(app::serialise_answer("", std::unexpected(token.error())), "");
    }
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  Shell& shell = *static_cast<Shell*>(data);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  char* raw = jsc_value_to_string(value);
  auto message = app::read_call_message(raw != nullptr ? raw : "");
  g_free(raw);
  if (!message || !message->origin) {
    send_reply(reply, context, app::serialise_answer("", std::unexpected(std::string("malformed call"))));
    return TRUE;
  }
  app::Responder responder = app::Responder::serialising(
      message->command, [reply, context](app::Reply answer) { send_reply(reply, context, std::move(answer)); });
  shell.app->handle_call({message->command, std::move(message->payload), std::move(responder), *message->origin});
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
  install_answer_road(content);
}

std::shared_ptr<app::Transport> make_transport(Shell& shell) {
  return std::make_shared<BridgeTransport>(shell);
}

}  // namespace zavo::shell
