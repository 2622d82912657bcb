#include "server/detail/connection_slots.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace zavo::server::detail {

ConnectionSlots::ConnectionSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t ConnectionSlots::admit(int fd) {
  std::unique_lock lock(mutex_);
  while (in_use_ >= capacity_) {
    if (in_use_ - dropping_ >= capacity_ && !reading_.empty()) {
      // The socket stays open until its thread has called finish_reading, so the descriptor is still ours.
      auto oldest = reading_.begin();
      ::shutdown(oldest->second, SHUT_RDWR);
      reading_.erase(oldest);
      ++dropping_;
    }
    freed_.wait(lock);
  }
  ++in_use_;
  const std::uint64_t ticket = next_ticket_++;
  reading_.emplace(ticket, fd);
  return ticket;
}

bool ConnectionSlots::finish_reading(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  return reading_.erase(ticket) == 1;
}

void ConnectionSlots::release(bool was_dropped) {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (was_dropped) --dropping_;
  }
  freed_.notify_one();
}

std::size_t ConnectionSlots::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

}  // namespace zavo::server::detail
