#pragma once
// The one-shot way back to the page for one call: an answer (a JSON value) or a failure (a text). Usable
// from any thread; the first answer wins and later ones are dropped, and a call whose responder goes away
// unanswered (its body ended abnormally) is still settled, with a failure.
//
// Answers that leave the process are serialised here, in one place, so that every call settles: an answer
// that cannot be written as JSON becomes a failure that says so instead of being lost on its way.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/app_handle.hpp"

namespace zavo::app {

// A value, or a failure text. A binary value (events::Payload::binary) is a file's bytes, handed to the
// page as bytes, never as JSON numbers.
using Answer = std::expected<events::Payload, std::string>;

// An answer serialised for its way back.
struct Reply {
  enum class Kind { Value, Failure, Binary };
  Kind kind = Kind::Failure;
  std::string json;                 // Value: the answer as compact JSON; Failure: the message as a JSON string
  std::vector<std::uint8_t> bytes;  // Binary: the answer's bytes
};

// Serialises an answer of `command`; never throws. A value that cannot be written as JSON (text that is not
// UTF-8) becomes the failure "Command {} answered with text that is not UTF-8"; bytes that are not UTF-8 in
// a failure message are escaped ("\xFF"), so the message still arrives.
Reply serialise_answer(std::string_view command, Answer answer) noexcept;

class Responder {
 public:
  // Takes the answer as a value (callers inside the process).
  using Deliver = std::function<void(Answer)>;
  // Takes the answer serialised (transports to a page).
  using Send = std::function<void(Reply)>;

  Responder() = default;
  Responder(std::string command, Deliver deliver);
  // A responder whose answers are serialised by serialise_answer before `send` gets them.
  static Responder serialising(std::string command, Send send);
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  ~Responder();

  void answer(Answer answer);
  void resolve(events::Payload value) { answer(std::move(value)); }
  void reject(std::string message) { answer(std::unexpected(std::move(message))); }
  // Settles the call with "Command {} ended without an answer" unless it was answered.
  void settle_unanswered();
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zavo::app
