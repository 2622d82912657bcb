#include "app/responder.hpp"

#include <fmt/format.h>

#include <atomic>

namespace zavo::app {

struct Responder::State {
  std::string command;
  Deliver deliver;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver))) {}

Responder::~Responder() {
  settle_unanswered();
}

void Responder::answer(Answer answer) {
  if (!state_ || state_->answered.exchange(true)) return;
  try {
    state_->deliver(std::move(answer));
  } catch (...) {
    // The page is gone or the transport failed: nothing is left to tell.
  }
}

void Responder::settle_unanswered() {
  if (!state_ || state_->answered.load()) return;
  answer(std::unexpected(fmt::format("Command {} ended without an answer", state_->command)));
}

bool Responder::answered() const {
  return !state_ || state_->answered.load();
}

}  // namespace zavo::app
