/*
 * Keeps the atomic count of true entries equal to the number of true entries in the map, always
 * changing it under the lock: set moves it only when a flag turns to or from true, and remove
 * lowers it when it drops a true entry.
 */
#include "events/cancel_flags.hpp"

namespace zavo::events {

// A throw while copying the key is caught below, leaving the map poisoned.
bool CancelFlagMap::set(std::string_view key, bool cancelled) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    auto it = flags_.find(key);
    if (it == flags_.end()) {
      flags_.emplace(std::string(key), cancelled);
      if (cancelled) requested_.fetch_add(1, std::memory_order_release);
    } else if (it->second != cancelled) {
      it->second = cancelled;
      if (cancelled) {
        requested_.fetch_add(1, std::memory_order_release);
      } else {
        requested_.fetch_sub(1, std::memory_order_release);
      }
    }
    return true;
  } catch (...) {
    poisoned_ = true;
    return false;
  }
}

bool CancelFlagMap::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  if (auto it = flags_.find(key); it != flags_.end()) {
    if (it->second) requested_.fetch_sub(1, std::memory_order_release);
    flags_.erase(it);
  }
  return true;
}

bool CancelFlagMap::is_cancelled(std::string_view key) const {
  // A zero count means no entry is true, so false is correct without locking; a nonzero count
  // still needs the lookup, since the true entry may belong to another key.
  if (requested_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  auto it = flags_.find(key);
  return it != flags_.end() && it->second;
}

void CancelFlagMap::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

bool CancelFlagMap::usable() const {
  std::lock_guard lock(mutex_);
  return !poisoned_;
}

}  // namespace zavo::events
