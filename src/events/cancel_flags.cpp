#include "events/cancel_flags.hpp"

namespace zavo::events {

bool CancelFlagMap::set(std::string_view key, bool cancelled) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  try {
    flags_.insert_or_assign(std::string(key), cancelled);
    return true;
  } catch (...) {
    poisoned_ = true;
    return false;
  }
}

bool CancelFlagMap::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  if (auto it = flags_.find(key); it != flags_.end()) flags_.erase(it);
  return true;
}

bool CancelFlagMap::is_cancelled(std::string_view key) const {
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
