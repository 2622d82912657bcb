/*
 * Bounds how many connections are held at once: admit waits on freed_ while all slots are in use,
 * keep and allow_drop take a ticket out of or put it back into the droppable map, and release
 * frees a slot and wakes one waiting admit.
 */
#include "server/detail/connection_slots.hpp"

#include <sys/socket.h>

#include <algorithm>

namespace zavo::server::detail {

ConnectionSlots::ConnectionSlots(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t ConnectionSlots::admit(int fd) {
  std::unique_lock lock(mutex_);
  while (in_use_ >= capacity_) {
    // A drop is started only when the slots not already being dropped fill capacity, so a shutdown
    // still in flight is not followed by another before its slot comes back; tickets rise, so the
    // map's first entry is the oldest.
    if (in_use_ - dropping_ >= capacity_ && !droppable_.empty()) {
      auto oldest = droppable_.begin();
      ::shutdown(oldest->second, SHUT_RDWR);
      droppable_.erase(oldest);
      ++dropping_;
    }
    freed_.wait(lock);
  }
  ++in_use_;
  const std::uint64_t ticket = next_ticket_++;
  droppable_.emplace(ticket, fd);
  return ticket;
}

bool ConnectionSlots::keep(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  return droppable_.erase(ticket) == 1;
}

void ConnectionSlots::allow_drop(std::uint64_t ticket, int fd) {
  std::lock_guard lock(mutex_);
  droppable_.emplace(ticket, fd);
}

void ConnectionSlots::release(bool was_dropped) {
  {
    std::lock_guard lock(mutex_);
    --in_use_;
    if (was_dropped) --dropping_;
  }
  freed_.notify_one();
}

}  // namespace zavo::server::detail
