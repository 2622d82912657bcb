#pragma once
#include <cstdint>
#include <memory>

#include "server/detail/server_context.hpp"
#include "server/detail/socket.hpp"

namespace zavo::server::detail {

// One accepted connection and its slot; closing it (by destruction) gives the slot back.
class Connection {
 public:
  Connection(UniqueFd socket, std::uint64_t ticket, std::shared_ptr<ServerContext> context);
  Connection(Connection&& other) noexcept = default;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  int fd() const { return socket_.get(); }
  ServerContext& context() const { return *context_; }
  // Makes the connection safe from dropping; false when it was dropped to make room for others.
  bool keep();
  // Lets the connection be dropped again, once its response is out.
  void allow_drop();

 private:
  UniqueFd socket_;
  std::uint64_t ticket_ = 0;
  std::shared_ptr<ServerContext> context_;  // null once moved from
  bool droppable_ = true;
  bool dropped_ = false;
};

// Serves the one request of a connection and closes it. Never throws; failures end in one log line.
void handle_connection(Connection connection) noexcept;

}  // namespace zavo::server::detail
