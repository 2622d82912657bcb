#pragma once
// The application handle as the long jobs see it: the one way a job talks to the pages is by emitting a
// named event with a JSON payload. The shell's framework implements EventSink; tests record events.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zavo::events {

// Payloads keep their members in insertion order: pages receive them in the order the sender built them.
using Payload = nlohmann::ordered_json;

// Writes one diagnostic line (without its line feed) to standard error, in one write so that lines of
// concurrent jobs never interleave. Never throws.
void write_diagnostic_line(std::string_view line) noexcept;

// Delivers events to every page and then to the application's own listeners. Either step may fail; a
// failure is reported as a message, and delivery to the listeners is skipped when the pages failed.
// Developer diagnostics of the jobs pass here too, on their way to standard error.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(std::string_view event, const Payload& payload) = 0;
  virtual void diagnostic(std::string_view line) { write_diagnostic_line(line); }
};

// A cheap, copyable handle shared by a command and its job thread. A default-made handle drops every event.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

  // Sends one event. Never throws: a sink that throws counts as a failed delivery.
  std::expected<void, std::string> emit(std::string_view event, const Payload& payload) const;
  // One developer diagnostic line ("[classify] ..."); standard error unless the sink takes it. Never throws.
  void diagnostic(std::string_view line) const noexcept;

 private:
  std::shared_ptr<EventSink> sink_;
};

struct RecordedEvent {
  std::string name;
  Payload payload;
};

// Keeps every event and diagnostic line it is given, from any thread; optionally calls a hook first (tests
// use it to act at a chosen point of a job, e.g. to request a cancel) and can be told to fail every delivery.
class RecordingSink : public EventSink {
 public:
  using Hook = std::function<void(const RecordedEvent&)>;

  std::expected<void, std::string> emit(std::string_view event, const Payload& payload) override;
  void diagnostic(std::string_view line) override;

  void set_hook(Hook hook);
  void set_failing(bool failing);
  std::vector<RecordedEvent> events() const;
  std::vector<std::string> diagnostics() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedEvent> events_;
  std::vector<std::string> diagnostics_;
  Hook hook_;
  bool failing_ = false;
};

}  // namespace zavo::events
