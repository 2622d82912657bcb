#pragma once
// A process-wide map from a job's input path (the exact text the page sent) to its cancel request.
//
// Each operation holds the lock for itself alone. If an operation fails while holding the lock (the only
// way is an allocation failure while copying a key), the map is marked unusable, as a poisoned lock would
// be: from then on lookups read "not cancelled" and set/remove leave the map unchanged and return false.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zavo::events {

class CancelFlagMap {
 public:
  // Creates or replaces the entry. False when the map can no longer be used.
  bool set(std::string_view key, bool cancelled);
  // Removes the entry if there is one. False when the map can no longer be used.
  bool remove(std::string_view key);
  // True only for an entry of exactly this key whose value is true, while the map is usable.
  bool is_cancelled(std::string_view key) const;

  // What an operation that fails while holding the lock leaves behind. Exposed so that callers' reactions
  // to an unusable map can be exercised.
  void poison();
  bool usable() const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> flags_;
  bool poisoned_ = false;
  // Entries whose value is true. Jobs look their flag up once per point; while no cancel is pending
  // anywhere, the answer is known without taking the lock.
  std::atomic<std::size_t> requested_{0};
};

}  // namespace zavo::events
