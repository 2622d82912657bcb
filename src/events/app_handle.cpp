/*
 * Delivers diagnostics and named events through an optional sink and keeps sink failures away from
 * the caller. Without a sink, AppHandle writes diagnostics to stderr and refuses events.
 * RecordingSink stores every event and diagnostic under one mutex. It can be told to refuse
 * delivery, and it runs a hook on each event before storing it.
 */
#include "events/app_handle.hpp"

#include <unistd.h>

#include <exception>

namespace zavo::events {

void write_diagnostic_line(std::string_view line) noexcept {
  try {
    std::string with_feed;
    with_feed.reserve(line.size() + 1);
    with_feed.append(line).push_back('\n');
    // The text and its line feed go out in one write call. A short or failed write is ignored.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, with_feed.data(), with_feed.size());
  } catch (...) {
    // A diagnostic must never take a job down.
  }
}

void AppHandle::diagnostic(std::string_view line) const noexcept {
  // With no sink, the line goes to stderr. Any exception the sink throws is swallowed, so the
  // method stays noexcept.
  if (!sink_) return write_diagnostic_line(line);
  try {
    sink_->diagnostic(line);
  } catch (...) {
  }
}

std::expected<void, std::string> AppHandle::emit(std::string_view event, const Payload& payload) const {
  if (!sink_) return std::unexpected(std::string("no event sink"));
  try {
    // The sink's exceptions become error results, using what() when one is available.
    return sink_->emit(event, payload);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  } catch (...) {
    return std::unexpected(std::string("event delivery failed"));
  }
}

std::expected<void, std::string> RecordingSink::emit(std::string_view event, const Payload& payload) {
  RecordedEvent recorded{std::string(event), payload};
  Hook hook;
  {
    std::lock_guard lock(mutex_);
    // A refused event is neither passed to the hook nor recorded.
    if (failing_) return std::unexpected(std::string("delivery refused"));
    // The hook is copied under the lock so set_hook can replace it while this copy runs.
    hook = hook_;
  }
  // The hook runs outside the lock so that it may itself emit or inspect the recorded events.
  if (hook) hook(recorded);
  std::lock_guard lock(mutex_);
  // The event is stored only after the hook returns, so any event the hook emits itself is
  // recorded first.
  events_.push_back(std::move(recorded));
  return {};
}

void RecordingSink::diagnostic(std::string_view line) {
  std::lock_guard lock(mutex_);
  diagnostics_.emplace_back(line);
}

std::vector<std::string> RecordingSink::diagnostics() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so callers can read it without holding the lock.
  return diagnostics_;
}

void RecordingSink::set_hook(Hook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void RecordingSink::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

std::vector<RecordedEvent> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  // The hook and the failing flag are kept.
  events_.clear();
  diagnostics_.clear();
}

}  // namespace zavo::events
