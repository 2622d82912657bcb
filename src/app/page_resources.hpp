#pragma once
// What the page holds open by id (a "rid"): the file-system plugin's line readers. Each holds an open
// descriptor, so a page may hold only so many at once. They go when the page closes them (resources|close),
// and all of them with the document that opened them: a new top document starts with none, as it starts
// with no event listeners (PageListeners).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zavo::app {

class PageResources {
 public:
  // At most this many resources open at once; the file-system plugin's commands beside them keep working.
  static constexpr std::size_t kMaxOpen = 64;

  class Resource {
   public:
    virtual ~Resource() = default;
  };

  // Which document the page shows now; a call taken now remembers it, so that what it opens later is kept
  // only while that document is there.
  std::uint64_t document() const;

  // Holds `resource` for the page, under a new id. Refused when the page holds kMaxOpen already, and
  // dropped (with a failure) when `document` is no longer the page's: nobody is left to close it.
  std::expected<std::uint32_t, std::string> add(std::shared_ptr<Resource> resource, std::uint64_t document);

  // The resource of that id, when it is a T; nullptr otherwise. A caller using it keeps it alive while a
  // close drops it from the page.
  template <class T>
  std::shared_ptr<T> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(rid);
    return it == open_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }

  // False when the page holds no resource of that id.
  bool close(std::uint32_t rid);

  // The page's document went away, and everything it held with it.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::shared_ptr<Resource>> open_;
  std::uint32_t last_id_ = 0;
  std::uint64_t document_ = 0;
};

// The failure for an id the page holds nothing under.
std::string no_such_resource(std::uint32_t rid);

}  // namespace zavo::app
