#pragma once
// Bounds the connections served at once. A connection holds a slot from accept until it is closed. While
// it waits for its request, and again once its response is complete, it may be dropped to make room: when
// every slot is taken, the oldest such connection is shut down, so idle or dribbling clients cannot lock
// out a page whose requests arrive at once. When every slot is busy sending a response, new connections
// wait in the listen backlog.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

namespace zavo::server::detail {

class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t capacity);

  // Takes a slot for the accepted socket `fd`, waiting if needed; answers the connection's ticket. The
  // connection starts droppable.
  std::uint64_t admit(int fd);
  // From now on the connection is not dropped. False when it was dropped before. Must come before the
  // socket is closed, since a dropping thread may still shut the descriptor down until then.
  bool keep(std::uint64_t ticket);
  // The connection may be dropped again (its response is complete).
  void allow_drop(std::uint64_t ticket, int fd);
  // Gives the slot back once the socket is closed.
  void release(bool was_dropped);

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t capacity_;
  std::size_t in_use_ = 0;
  std::size_t dropping_ = 0;  // dropped connections that have not released their slot yet
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, int> droppable_;  // ticket → socket, oldest first
};

}  // namespace zavo::server::detail
