#pragma once
// The one-shot way back to the page for one call: an answer (a JSON value) or a failure (a text). Usable
// from any thread; the first answer wins and later ones are dropped, and a call whose responder goes away
// unanswered (its body ended abnormally) is still settled, with a failure.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "events/app_handle.hpp"

namespace zavo::app {

using Answer = std::expected<events::Payload, std::string>;

class Responder {
 public:
  using Deliver = std::function<void(Answer)>;

  Responder() = default;
  Responder(std::string command, Deliver deliver);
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
