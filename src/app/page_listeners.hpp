#pragma once
// The event listeners the page registered (event|listen): which of its callbacks hear an event of a name.
// Events reach the page only with the listeners they are for; a new document starts with none.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavo::app {

class PageListeners {
 public:
  struct Listener {
    std::uint32_t id;       // what event|listen answered, for event|unlisten
    std::uint32_t handler;  // the page's callback
  };

  // A listener of `event` calling `handler`; its id.
  std::uint32_t add(std::string event, std::uint32_t handler) {
    std::lock_guard lock(mutex_);
    const std::uint32_t id = ++last_id_ == 0 ? ++last_id_ : last_id_;
    listeners_.emplace(id, std::make_pair(std::move(event), handler));
    return id;
  }
  // False when no listener of `event` has this id.
  bool remove(std::string_view event, std::uint32_t id) {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end() || it->second.first != event) return false;
    listeners_.erase(it);
    return true;
  }
  std::vector<Listener> of(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<Listener> found;
    for (const auto& [id, entry] : listeners_)
      if (entry.first == event) found.push_back({id, entry.second});
    return found;
  }
  // The page's document went away, and its callbacks with it.
  void clear() {
    std::lock_guard lock(mutex_);
    listeners_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::pair<std::string, std::uint32_t>> listeners_;
  std::uint32_t last_id_ = 0;
};

}  // namespace zavo::app
