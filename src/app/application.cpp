/*
 * Every event goes through Hub: to the transport's pages first, then to the application listeners
 * registered for that event name. Application owns the configuration, the Hub and the runtime. It
 * runs the set-up hook at most once. handle_call admits a call by its origin and, for a command
 * containing '|', by the permission list. It then hands the call to the plugin handler or to
 * invoke_handler and rejects it when neither takes it.
 */
#include "app/application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "app/invoke.hpp"

namespace zavo::app {

// Events to every page, then to the application's own listeners (skipped when the pages failed).
class Application::Hub : public events::EventSink {
 public:
  explicit Hub(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  std::expected<void, std::string> emit(std::string_view event, const events::Payload& payload) override {
    // A failed delivery to the pages returns its error at once, and no application listener hears
    // that event.
    if (auto delivered = transport_->deliver_event(event, payload); !delivered) return delivered;
    // Matching listeners are copied under the lock and called after it is released, so a listener
    // may call listen or unlisten without blocking on mutex_.
    std::vector<Listener> listeners;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, entry] : listeners_)
        if (entry.first == event) listeners.push_back(entry.second);
    }
    for (const auto& listener : listeners) listener(payload);
    return {};
  }
  void diagnostic(std::string_view line) override { transport_->diagnostic(line); }

  std::uint64_t listen(std::string event, Listener listener) {
    std::lock_guard lock(mutex_);
    // Ids are pre-incremented, so the first is 1 and each later one is larger; a listener is
    // removed by its id alone.
    listeners_.emplace(++last_id_, std::make_pair(std::move(event), std::move(listener)));
    return last_id_;
  }
  void unlisten(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    // Erasing an id that is not present does nothing.
    listeners_.erase(id);
  }

 private:
  std::shared_ptr<Transport> transport_;
  std::mutex mutex_;
  std::map<std::uint64_t, std::pair<std::string, Listener>> listeners_;
  std::uint64_t last_id_ = 0;
};

Application::Application(AppConfig config, std::shared_ptr<Transport> transport, unsigned workers_per_lane)
    : config_(std::move(config)),
      hub_(std::make_shared<Hub>(std::move(transport))),
      runtime_(std::make_unique<Runtime>(workers_per_lane)) {}

Application::~Application() = default;

events::AppHandle Application::handle() const {
  return events::AppHandle(hub_);
}

std::expected<void, std::string> Application::setup(
    const std::function<std::expected<void, std::string>(Application&)>& hook) {
  // set_up_ is set before the hook runs, so a second call returns success and never reruns the
  // hook, even one that failed.
  if (set_up_) return {};
  set_up_ = true;
  return hook(*this);
}

std::uint64_t Application::listen(std::string event, Listener listener) {
  return hub_->listen(std::move(event), std::move(listener));
}

void Application::unlisten(std::uint64_t id) {
  hub_->unlisten(id);
}

void Application::handle_call(Call call) {
  // A command such as "fs|read" counts as a framework command because it contains '|'.
  const bool framework = call.command.find('|') != std::string::npos;
  const bool allowed =
      config_.origins.admits(call.origin) &&
      (!framework || std::find(config_.allowed_commands.begin(), config_.allowed_commands.end(), call.command) !=
                         config_.allowed_commands.end());
  if (!allowed) return call.responder.reject(fmt::format("Command {} not allowed by ACL", call.command));
  // With no plugin handler set, a framework command is untaken and gets "not found".
  const bool taken = framework ? (plugins_ && plugins_(call)) : invoke_handler(*this, call);
  if (!taken) call.responder.reject(fmt::format("Command {} not found", call.command));
}

}  // namespace zavo::app
