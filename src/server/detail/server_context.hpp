#pragma once
#include <memory>
#include <string_view>

#include "server/detail/connection_slots.hpp"
#include "server/file_server.hpp"

namespace zavo::server::detail {

// Everything the accept thread and the connection threads share; each holds it by shared pointer.
struct ServerContext {
  ServerContext(std::shared_ptr<TokenRegistry> registry_in, ServerOptions options);

  // One "file_server: {message}" line; never throws.
  void log(std::string_view message) const noexcept;

  std::shared_ptr<TokenRegistry> registry;
  ServerLimits limits;
  LogSink sink;
  ConnectionSlots slots;
};

}  // namespace zavo::server::detail
