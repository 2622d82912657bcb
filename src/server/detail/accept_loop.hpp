#pragma once
#include <memory>

#include "server/detail/server_context.hpp"
#include "server/detail/socket.hpp"

namespace zavo::server::detail {

// Accepts connections for ever, one detached thread each. Never returns and never throws.
[[noreturn]] void accept_loop(UniqueFd listener, std::shared_ptr<ServerContext> context) noexcept;

}  // namespace zavo::server::detail
