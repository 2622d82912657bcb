// zavo-serve FILE...: serves the named files over the loopback file server, one URL per file on standard
// output, until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>

#include "server/file_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: zavo-serve FILE...\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait below gets them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto state = zavo::server::start_file_server();
  if (!state) {
    fmt::print(stderr, "zavo-serve: {}\n", state.error());
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    auto url = zavo::server::get_file_serve_url(*state, argv[i]);
    if (!url) {
      fmt::print(stderr, "zavo-serve: {}\n", url.error());
      return 1;
    }
    fmt::print("{}\n", *url);
  }
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
