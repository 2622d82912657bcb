/*
 * Turns a command's answer into a Reply for the transport and guarantees each call is settled
 * once. serialise_answer catches every exception, falling back from the answer to a failure
 * message and finally to a fixed JSON string. Responder shares its State between copies made by
 * moving, and an atomic flag lets only the first answer through; the destructor settles any call
 * still unanswered.
 */
#include "app/responder.hpp"

#include <fmt/format.h>

#include <atomic>
#include <new>

#include "base/utf8.hpp"

namespace zavo::app {

namespace {

std::string failure_json(std::string_view message) {
  // Escaping makes any text valid UTF-8, which is all that JSON writing can fail on.
  return events::Payload(base::is_valid_utf8(message) ? std::string(message) : base::escape_invalid_utf8(message))
      .dump();
}

Reply failure(std::string_view message) {
  return {Reply::Kind::Failure, failure_json(message), {}};
}

}  // namespace

Reply serialise_answer(std::string_view command, Answer answer) noexcept {
  try {
    if (!answer) return failure(answer.error());
    if (answer->is_binary()) {
      auto& bytes = answer->get_binary();
      // The binary payload's bytes are moved out, not copied, into the reply.
      return {Reply::Kind::Binary, {}, std::move(static_cast<std::vector<std::uint8_t>&>(bytes))};
    }
    try {
      return {Reply::Kind::Value, answer->dump(), {}};
    } catch (const events::Payload::type_error&) {
      return failure(fmt::format("Command {} answered with text that is not UTF-8", command));
    }
  } catch (const std::bad_alloc&) {
    try {
      return failure(fmt::format("Command {} failed: not enough memory to send its answer", command));
    } catch (...) {
    }
  } catch (...) {
  }
  // A fixed literal that needs no allocation, for when even formatting the failure could not be
  // done.
  return {Reply::Kind::Failure, "\"no memory to answer\"", {}};
}

struct Responder::State {
  std::string command;
  Deliver deliver;
  Send send;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Deliver deliver)
    : state_(std::make_shared<State>(std::move(command), std::move(deliver), Send{})) {}

Responder Responder::serialising(std::string command, Send send) {
  Responder r;
  r.state_ = std::make_shared<State>(std::move(command), Deliver{}, std::move(send));
  return r;
}

Responder::~Responder() {
  settle_unanswered();
}

void Responder::answer(Answer answer) {
  // exchange lets exactly one caller across threads pass; later or concurrent answers return here.
  if (!state_ || state_->answered.exchange(true)) return;
  try {
    if (state_->send) {
      state_->send(serialise_answer(state_->command, std::move(answer)));
    } else {
      state_->deliver(std::move(answer));
    }
  } catch (...) {
    // The page is gone or the transport failed: nothing is left to tell.
  }
}

void Responder::settle_unanswered() {
  // answer checks the flag again with exchange, so a race with another answer still delivers only
  // one.
  if (!state_ || state_->answered.load()) return;
  answer(std::unexpected(fmt::format("Command {} ended without an answer", state_->command)));
}

bool Responder::answered() const {
  // A default or moved-from responder has no state and counts as answered, so it settles nothing.
  return !state_ || state_->answered.load();
}

}  // namespace zavo::app
