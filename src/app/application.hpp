#pragma once
// The running application without any window: its configuration, the managed state, the runtime, the
// delivery of events to the pages and to the application's own listeners, the set-up hook, and the entry of
// every call from a page (origin check, then the command handler). The desktop shell and the headless driver
// each give it a Transport to reach their pages.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include "app/arguments.hpp"
#include "app/config.hpp"
#include "app/page_listeners.hpp"
#include "app/page_resources.hpp"
#include "app/responder.hpp"
#include "app/runtime.hpp"
#include "events/app_handle.hpp"

namespace zavo::app {

// How events reach the pages (every web view of the application).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual std::expected<void, std::string> deliver_event(std::string_view event, const events::Payload& payload) = 0;
  // The jobs' diagnostic lines; standard error unless the transport takes them.
  virtual void diagnostic(std::string_view line) { events::write_diagnostic_line(line); }
};

// Application-managed state, looked up by its type.
class ManagedState {
 public:
  // False when a value of this type is managed already (the first one stays).
  template <class T>
  bool manage(T value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value))).second;
  }
  template <class T>
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<const T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// One call from a page, as the transport hands it over.
struct Call {
  std::string command;
  CallPayload payload;
  Responder responder;
  std::string origin;  // the calling frame's origin, as the engine reports it
};

// A framework or plugin command ("module|command") the shell serves; false when it serves no such command.
using PluginHandler = std::function<bool(Call&)>;

class Application {
 public:
  explicit Application(AppConfig config, std::shared_ptr<Transport> transport, unsigned workers_per_lane = 0);
  ~Application();

  const AppConfig& config() const { return config_; }
  ManagedState& state() { return state_; }
  Runtime& runtime() { return *runtime_; }
  // The handle the long jobs emit their progress through.
  events::AppHandle handle() const;

  // Runs the set-up hook; the first call only. Calls are dispatched only once it has returned.
  std::expected<void, std::string> setup(const std::function<std::expected<void, std::string>(Application&)>& hook);
  // Serves the framework and plugin commands of the permission list.
  void set_plugin_handler(PluginHandler handler) { plugins_ = std::move(handler); }

  // The listeners the page registered, through which events reach it.
  PageListeners& page_listeners() { return page_listeners_; }
  // What the page holds open by id (resources|close closes one).
  PageResources& page_resources() { return page_resources_; }
  // The page's top document was replaced: its listeners and what it held open go with it.
  void new_page_document() {
    page_listeners_.clear();
    page_resources_.clear();
  }

  // Listeners of the application itself, called after the pages for every event of that name.
  using Listener = std::function<void(const events::Payload&)>;
  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);

  // Takes a call from a page: refused with "Command {} not allowed by ACL" unless its origin is admitted
  // (and, for a framework or plugin command, the command is on the permission list); an application command
  // goes to invoke_handler, whose refusal is answered "Command {} not found". Every call is answered once.
  void handle_call(Call call);

 private:
  class Hub;
  AppConfig config_;
  std::shared_ptr<Hub> hub_;
  ManagedState state_;
  PageListeners page_listeners_;
  PageResources page_resources_;
  PluginHandler plugins_;
  bool set_up_ = false;
  std::unique_ptr<Runtime> runtime_;  // last: its tasks end before the rest goes
};

}  // namespace zavo::app
