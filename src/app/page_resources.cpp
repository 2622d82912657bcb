/*
 * Keeps the page's open resources in a map under one mutex, beside a document counter that clear
 * advances. add compares the document number its caller remembered against that counter, so a
 * resource opened for a document already cleared is dropped rather than held. Resources leaving
 * the map are moved into locals declared before the lock, so their destructors run after the mutex
 * is released.
 */
#include "app/page_resources.hpp"

#include <fmt/format.h>

namespace zavo::app {

std::uint64_t PageResources::document() const {
  std::lock_guard lock(mutex_);
  return document_;
}

std::expected<std::uint32_t, std::string> PageResources::add(std::shared_ptr<Resource> resource,
                                                             std::uint64_t document) {
  std::shared_ptr<Resource> dropped;  // released outside the lock
  std::lock_guard lock(mutex_);
  // A caller that remembered document 3 after a clear has made it 4 fails here, and its resource
  // goes with it.
  if (document != document_) {
    dropped = std::move(resource);
    return std::unexpected(std::string("the page that asked went away"));
  }
  if (open_.size() >= kMaxOpen)
    return std::unexpected(
        fmt::format("too many resources open (at most {}): close one with resources|close first", kMaxOpen));
  // Ids are not given twice while the process runs (a page may still name one it closed).
  const std::uint32_t rid = ++last_id_ == 0 ? ++last_id_ : last_id_;
  open_.emplace(rid, std::move(resource));
  return rid;
}

bool PageResources::close(std::uint32_t rid) {
  std::shared_ptr<Resource> closing;
  std::lock_guard lock(mutex_);
  const auto it = open_.find(rid);
  if (it == open_.end()) return false;
  closing = std::move(it->second);
  open_.erase(it);
  return true;
}

void PageResources::clear() {
  std::map<std::uint32_t, std::shared_ptr<Resource>> closing;
  std::lock_guard lock(mutex_);
  // Advancing first makes every later add still carrying the old number fail, so nothing opened
  // for the cleared document stays behind.
  ++document_;
  closing.swap(open_);
}

std::string no_such_resource(std::uint32_t rid) {
  return fmt::format("no resource has the id {}", rid);
}

}  // namespace zavo::app
