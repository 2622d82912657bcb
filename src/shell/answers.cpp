// Binary answers (a file's bytes) take a road of their own to the page: the bytes wait here under a random
// one-time token, which the asking frame gets in its JSON reply; the page's bridge then asks for them piece by
// piece through the "zavoAnswer" message handler and decodes each piece straight into one Uint8Array. A
// piece travels as base64 text: the engine carries a reply's text as it is, but a typed array only as an
// object with a member per byte. Small pieces keep the program near one copy of the file in memory.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <unordered_map>

#include "app/wire.hpp"
#include "base/random.hpp"
#include "shell/shell.hpp"

namespace zavo::shell {
namespace {

constexpr const char* kHandler = "zavoAnswer";
// Small pieces keep little text alive at once on either side; much smaller ones cost more round trips.
constexpr std::size_t kPiece = 512 << 10;
// Bytes the page has not come for within this time after its last piece are dropped (it went away).
constexpr gint64 kUnclaimedMicroseconds = 120 * G_USEC_PER_SEC;

struct Held {
  std::vector<std::uint8_t> bytes;
  std::size_t served = 0;  // bytes handed out so far; each piece is asked for once
  gint64 deadline = 0;
};

// Answers waiting for their pieces to be fetched, by token; touched on the UI thread only.
std::unordered_map<std::string, Held>& held() {
  static std::unordered_map<std::string, Held> answers;
  return answers;
}

std::expected<std::string, std::string> new_token() {
  std::array<std::uint8_t, 16> random{};
  if (auto filled = base::fill_secure_random(random); !filled) return std::unexpected(filled.error());
  std::string token;
  for (const std::uint8_t b : random) token += fmt::format("{:02x}", b);
  return token;
}

// Drops the answer once its time is up, re-arming while its pieces keep being fetched.
void expire_later(const std::string& token, guint seconds) {
  g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, seconds,
      [](gpointer data) -> gboolean {
        const std::string& key = *static_cast<std::string*>(data);
        const auto found = held().find(key);
        if (found == held().end()) return G_SOURCE_REMOVE;
        const gint64 left = found->second.deadline - g_get_monotonic_time();
        if (left <= 0) {
          held().erase(found);
        } else {
          expire_later(key, static_cast<guint>(left / G_USEC_PER_SEC) + 1);
        }
        return G_SOURCE_REMOVE;
      },
      new std::string(token), [](gpointer data) { delete static_cast<std::string*>(data); });
}

// Reads {token, offset} from the page's message.
std::optional<std::pair<std::string, double>> piece_request(JSCValue* value) {
  if (!jsc_value_is_object(value)) return std::nullopt;
  JSCValue* token = jsc_value_object_get_property(value, "token");
  JSCValue* offset = jsc_value_object_get_property(value, "offset");
  std::optional<std::pair<std::string, double>> request;
  if (jsc_value_is_string(token) && jsc_value_is_number(offset)) {
    char* text = jsc_value_to_string(token);
    request.emplace(text, jsc_value_to_double(offset));
    g_free(text);
  }
  g_object_unref(token);
  g_object_unref(offset);
  return request;
}

gboolean on_piece_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  const auto request = piece_request(value);
  const auto found = request ? held().find(request->first) : held().end();
  if (found == held().end()) {
    webkit_script_message_reply_return_error_message(reply, "no such answer");
    return TRUE;
  }
  const std::vector<std::uint8_t>& bytes = found->second.bytes;
  const double offset = request->second;
  if (!(offset >= 0) || offset >= static_cast<double>(bytes.size()) || std::floor(offset) != offset ||
      static_cast<std::size_t>(offset) % answer_piece_size() != 0) {
    webkit_script_message_reply_return_error_message(reply, "no such piece of the answer");
    return TRUE;
  }
  const auto start = static_cast<std::size_t>(offset);
  const std::size_t length = std::min(answer_piece_size(), bytes.size() - start);
  const std::string text = app::base64(std::span(bytes).subspan(start, length));
  JSCValue* piece = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  webkit_script_message_reply_return_value(reply, piece);
  g_object_unref(piece);
  found->second.served += length;
  if (found->second.served >= bytes.size()) {
    held().erase(found);
  } else {
    found->second.deadline = g_get_monotonic_time() + kUnclaimedMicroseconds;
  }
  return TRUE;
}

}  // namespace

std::size_t answer_piece_size() {
  return kPiece;
}

void install_answer_road(WebKitUserContentManager* content) {
  g_signal_connect(content, "script-message-with-reply-received::zavoAnswer", G_CALLBACK(on_piece_request), nullptr);
  // In the page's own world: the bytes go straight to the page, with no copy between worlds. The token is
  // the secret: only the frame that asked was given it.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
}

std::expected<std::string, std::string> hold_answer_bytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return std::string();  // nothing to fetch
  auto token = new_token();
  if (!token) return std::unexpected(fmt::format("cannot hand over the answer: {}", token.error()));
  held().emplace(*token, Held{std::move(bytes), 0, g_get_monotonic_time() + kUnclaimedMicroseconds});
  expire_later(*token, static_cast<guint>(kUnclaimedMicroseconds / G_USEC_PER_SEC));
  return *token;
}

}  // namespace zavo::shell
